/*
 * Checks the rules that move memories between the states new, high, low and removed. A row is
 * scored from its accesses, confidence, idle time and validation; the score, together with age and
 * access counts, then decides whether it moves and what reason is given. All times are measured
 * from the fixed kNow, so results do not depend on the clock. The later tests cover the parts
 * these rules rest on: day counts, parsing of stored times, rounding in reasons and the summary.
 */
#include "ai/memories/ranking_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using ormelk::ai::decide_transition;
using ormelk::ai::elapsed_days;
using ormelk::ai::memory_score;
using ormelk::ai::MemoryStateRow;
using ormelk::ai::ranking_extracted_at;
using ormelk::ai::ranking_last_accessed_at;
using ormelk::ai::StateTransition;
using ormelk::ai::summarize_ranking;
using ormelk::base::UtcTime;

// The time of day and the milliseconds are there so that day counts cannot pass merely because
// everything falls on midnight.
const UtcTime kNow =
    UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 6 / 15}} + 12h + 34min + 56s + 789ms;

constexpr std::chrono::hours kDay{24};

// A row extracted `age` ago and, when given, last returned `idle` ago.
MemoryStateRow row(std::string state, std::int64_t accesses, double confidence,
                   std::chrono::nanoseconds age, std::optional<std::chrono::nanoseconds> idle,
                   bool validated = false) {
  MemoryStateRow r;
  r.id = 7;
  r.state = std::move(state);
  r.confidence = confidence;
  r.is_validated = validated;
  r.access_count = accesses;
  r.extracted_at = kNow - age;
  // A negative idle puts the last access in the future, which ScoreTerms uses.
  if (idle) r.last_accessed_at = kNow - *idle;
  return r;
}

struct Expect {
  const char* to_state;  // nullptr: stays
  const char* reason;
};

void check(const MemoryStateRow& r, Expect expected) {
  const auto t = decide_transition(r, kNow);
  // A null to_state expects no transition; if one appears, its reason is printed.
  if (!expected.to_state) {
    EXPECT_FALSE(t.has_value()) << (t ? t->reason : "");
    return;
  }
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->memory_id, 7);
  EXPECT_EQ(t->from_state, r.state);
  EXPECT_EQ(t->to_state, expected.to_state);
  // A null reason leaves the wording unchecked, for cases that are only about the target state.
  if (expected.reason) {
    EXPECT_EQ(t->reason, expected.reason);
  }
  // The transition must carry the full score, not the two-digit value shown in its reason.
  EXPECT_EQ(t->score, memory_score(r, kNow));
}

TEST(Ranking, WorkedExamples) {
  struct Case {
    MemoryStateRow row;
    double score;
    Expect expect;
  };
  // The score is 0.35 × accesses / 10 + 0.25 × confidence + 0.25 × (1 - idle days / 90), plus 0.15
  // when validated. First row: 0.35 + 0.2 + 0.25 + 0.15 = 0.95. A row never returned is idle for
  // its whole age, so the second gives 0.125 + 0.25 × 50 / 90 = 0.2639.
  const Case cases[] = {
      {row("new", 10, 0.8, 60 * kDay, 0h, true),
       0.95,
       {"high", "Score 0.95 >= 0.70 with 10 accesses"}},
      {row("new", 0, 0.5, 40 * kDay, std::nullopt),
       0.2639,
       {"removed", "Score 0.26 < 0.30 after 40 days with 0 accesses"}},
      {row("new", 0, 0.7, 20 * kDay, std::nullopt),
       0.3694,
       {"low", "Score 0.37 < 0.40 after 20 days"}},
      {row("new", 4, 0.9, 30 * kDay, 2 * kDay), 0.6094, {nullptr, nullptr}},
      {row("low", 5, 0.8, 30 * kDay, 1 * kDay),
       0.6222,
       {"high", "Score improved to 0.62 with 5 accesses"}},
      {row("high", 2, 0.6, 200 * kDay, 100 * kDay),
       0.22,
       {"low", "Score dropped to 0.22, stale for 100 days"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.state + " " + std::to_string(c.row.access_count));
    EXPECT_NEAR(memory_score(c.row, kNow), c.score, 5e-5);
    check(c.row, c.expect);
  }
  // The unrounded score of the first example.
  EXPECT_EQ(memory_score(cases[0].row, kNow), 0.9500000000000001);
}

TEST(Ranking, BoundariesOfTheRules) {
  struct Case {
    const char* what;
    MemoryStateRow row;
    Expect expect;
  };
  // Each row sits on one side of a single limit. With 2 accesses the score is 0.07 + 0.5 + 0.25 =
  // 0.82, yet promotion needs 3. At 30 days a score of 0.17 would be low enough for removal, but
  // the age must exceed 30, so the row only becomes low. NaN fails every comparison, so no rule
  // applies to it.
  const Case cases[] = {
      // 0.35 × 0.3 + 0.25 × 1.38 + 0.25 × 1 is exactly 0.7.
      {"score exactly 0.7 with 3 accesses",
       row("new", 3, 1.38, 1 * kDay, 0h),
       {"high", "Score 0.70 >= 0.70 with 3 accesses"}},
      {"2 accesses are too few", row("new", 2, 2.0, 1 * kDay, 0h), {nullptr, nullptr}},
      {"returned once: low, not removed",
       row("new", 1, 0.3, 40 * kDay, 40 * kDay),
       {"low", nullptr}},
      {"30 days is not more than 30",
       row("new", 0, 0.0, 30 * kDay, std::nullopt),
       {"low", "Score 0.17 < 0.40 after 30 days"}},
      {"31 days", row("new", 0, 0.0, 31 * kDay, std::nullopt), {"removed", nullptr}},
      {"14 days stays new", row("new", 0, 0.0, 14 * kDay, std::nullopt), {nullptr, nullptr}},
      {"14 days and 23 hours is still 14",
       row("new", 0, 0.0, 15 * kDay - 1h, std::nullopt),
       {nullptr, nullptr}},
      {"high idle exactly 90 days", row("high", 0, 0.0, 300 * kDay, 90 * kDay), {nullptr, nullptr}},
      {"high idle 91 days",
       row("high", 0, 0.0, 300 * kDay, 91 * kDay),
       {"low", "Score dropped to 0.00, stale for 91 days"}},
      {"validated high is kept",
       row("high", 0, 0.0, 300 * kDay, 91 * kDay, true),
       {nullptr, nullptr}},
      {"high never returned uses its age",
       row("high", 0, 0.2, 120 * kDay, std::nullopt),
       {"low", "Score dropped to 0.05, stale for 120 days"}},
      {"low needs 5 accesses", row("low", 4, 2.0, 1 * kDay, 0h), {nullptr, nullptr}},
      {"low is never removed", row("low", 0, 0.0, 400 * kDay, std::nullopt), {nullptr, nullptr}},
      {"removed is left alone", row("removed", 10, 1.0, 1 * kDay, 0h), {nullptr, nullptr}},
      {"unknown state", row("New", 10, 1.0, 1 * kDay, 0h), {nullptr, nullptr}},
      {"not a number", row("new", 10, std::nan(""), 100 * kDay, 0h), {nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check(c.row, c.expect);
  }
}

// Each row brings all terms but one to zero, so that the weight of the remaining one shows by
// itself.
TEST(Ranking, ScoreTerms) {
  // A future last access counts as idle 0: recency 1.
  EXPECT_EQ(memory_score(row("new", 0, 0.0, 5 * kDay, -3 * kDay), kNow), 0.25);
  // Accesses saturate at 10; idle time at 90 days.
  EXPECT_EQ(memory_score(row("new", 50, 0.0, 500 * kDay, std::nullopt), kNow), 0.35);
  // Confidence is used as stored.
  EXPECT_EQ(memory_score(row("new", 0, 4.0, 500 * kDay, std::nullopt), kNow), 1.0);
}

TEST(Ranking, ElapsedDaysTruncateTowardZero) {
  struct Case {
    std::chrono::nanoseconds ago;
    std::int64_t days;
  };
  // The negative rows tell truncation from rounding down: 1 ms short of two days in the future
  // gives -1, where rounding down would give -2.
  const Case cases[] = {
      {0ns, 0},
      {kDay - 1ns, 0},
      {kDay, 1},
      {kDay + 999ms, 1},
      {2 * kDay - 1s + 999ms, 1},  // the fraction of a second does not count
      {-kDay + 1ns, 0},
      {-kDay, -1},
      {-2 * kDay + 1ms, -1},
      {40 * kDay, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ago.count());
    EXPECT_EQ(elapsed_days(kNow, kNow - c.ago), c.days);
  }
  // Centuries apart: no overflow of the nanosecond count.
  const auto far = ranking_extracted_at("1700-01-01T00:00:00+00:00", kNow);
  // A signed 64-bit count of nanoseconds spans about 292 years, and this gap is 326.
  EXPECT_EQ(elapsed_days(kNow, far), 119234);
}

TEST(Ranking, StoredTimes) {
  const auto parsed = ranking_extracted_at("2026-06-15T14:34:56.789+02:00", kNow);
  EXPECT_EQ(parsed, kNow);
  // An unreadable extraction time falls back to now, making the row 0 days old, so damaged data
  // cannot age a memory into removal.
  EXPECT_EQ(ranking_extracted_at("yesterday", kNow), kNow);
  EXPECT_EQ(ranking_last_accessed_at(std::nullopt), std::nullopt);
  // A last access without the "T" and an offset is treated as absent, and the row then counts as
  // never returned.
  EXPECT_EQ(ranking_last_accessed_at(std::string("2026-06-15 12:00:00")), std::nullopt);
  EXPECT_EQ(ranking_last_accessed_at(std::string("2026-06-15T12:34:56.789Z")), kNow);
}

TEST(Ranking, ReasonsRoundTheExactValue) {
  // A stale "high" row with no accesses scores 0.25 × confidence (exact).
  // Exact binary ties round to the even digit, as printf does; other values
  // round by their exact binary value.
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.12"},   // 0.125, a tie
      {1.5, "0.38"},   // 0.375, a tie
      {0.1, "0.03"},   // 0.025 is a little above the tie
      {0.06, "0.01"},  // 0.015 is a little below it
      {-0.5, "-0.12"},
  };
  for (const auto& [confidence, text] : cases) {
    SCOPED_TRACE(confidence);
    // 500 idle days are beyond both the 90-day stale limit and the end of the recency term, which
    // leaves confidence as the only part of the score.
    const auto t = decide_transition(row("high", 0, confidence, 500 * kDay, 500 * kDay), kNow);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->score, 0.25 * confidence);
    EXPECT_EQ(t->reason, std::string("Score dropped to ") + text + ", stale for 500 days");
  }
}

TEST(Ranking, Summary) {
  std::vector<StateTransition> transitions = {
      {1, "new", "high", 0.9, "a"},
      {2, "new", "low", 0.3, "b"},
      {3, "high", "low", 0.1, "c"},
      {4, "new", "removed", 0.1, "d"},
  };
  // Counts go by target state, so new to low and high to low are both demotions. Unchanged is what
  // remains of the rows evaluated: 10 - 4 = 6.
  const auto result = summarize_ranking("p", 10, transitions);
  EXPECT_EQ(result.project_id, "p");
  EXPECT_EQ(result.memories_evaluated, 10u);
  EXPECT_EQ(result.promoted, 1u);
  EXPECT_EQ(result.demoted, 2u);
  EXPECT_EQ(result.removed, 1u);
  EXPECT_EQ(result.unchanged, 6u);
  EXPECT_EQ(result.transitions.size(), 4u);
}

}  // namespace
