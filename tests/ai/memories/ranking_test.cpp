/*
 * Checks the pass that scores a project's memories and moves them between the states new, high,
 * low and removed. The fixture seeds a temporary database with two projects, and its helpers hold
 * the connection lock only for the length of one call, which leaves it free for the code under
 * test. Several cases run the whole pass through refresh_memory_states, while one calls the read,
 * decide and apply steps by hand so that rows can change in between. Results are checked in the
 * returned counts and, where states matter, in the stored rows.
 */
#include "ai/memories/ranking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <limits>
#include <string>
#include <variant>

#include "base/time.hpp"
#include "db/memory_ranking_queries.hpp"
#include "db/test_db.hpp"
#include "support/memory_fixture.hpp"

namespace {

using namespace ormelk::testing;
using namespace std::chrono_literals;
using ormelk::ai::apply_transitions;
using ormelk::ai::decide_transitions;
using ormelk::ai::rank_project_job;
using ormelk::ai::RankingOutcome;
using ormelk::ai::RankingResult;
using ormelk::ai::read_ranking_rows;
using ormelk::ai::refresh_memory_states;
using ormelk::ai::StateTransition;
using ormelk::db::test::column0;

// The extra hour keeps the age clear of a whole-day boundary: days_ago(20) is 20 days and 1 hour
// back, which the reason text reports as 20 days.
std::string days_ago(int days) {
  return ormelk::base::format_rfc3339(ormelk::base::utc_now() - std::chrono::hours(24 * days) - 1h);
}

class RankingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto guard = ormelk::db::lock_connection(*t.db);
    auto& c = guard.connection();
    add_project(c, "p");
    add_project(c, "q");
    add_session(c, "s", "p");
    add_session(c, "s2", "q");
  }

  // Takes the row by value because it fills in gaps: an empty project becomes "p", and an empty
  // session becomes the one SetUp added for that project, so project and session agree. Returns
  // the id of the new memory.
  std::int64_t memory(MemoryRow row) {
    auto guard = ormelk::db::lock_connection(*t.db);
    if (row.project.empty()) row.project = "p";
    if (row.session.empty()) row.session = row.project == "p" ? "s" : "s2";
    return add_memory(guard.connection(), row);
  }

  // Ordering by id gives insertion order, so a test can list its expected states in the order it
  // added the memories, whatever order the pass visits them in.
  std::vector<std::string> states() {
    auto guard = ormelk::db::lock_connection(*t.db);
    return column0(guard.connection(), "SELECT title || ':' || state FROM memories ORDER BY id");
  }

  void exec(const std::string& sql) {
    auto guard = ormelk::db::lock_connection(*t.db);
    guard.connection().exec(sql);
  }

  // A failed pass returns a string, on which std::get throws and fails the test. A test that
  // expects a failure therefore calls refresh_memory_states directly.
  RankingResult run(std::int64_t batch = 500) {
    auto outcome = refresh_memory_states(*t.db, "p", batch);
    return std::get<RankingResult>(std::move(outcome));
  }

  ormelk::db::test::TempDatabase t;
};

TEST_F(RankingRun, BackDatedProject) {
  memory({.title = "promote",
          .state = "new",
          .confidence = 0.8,
          .access_count = 10,
          .extracted_at = days_ago(60),
          .last_accessed_at = days_ago(0),
          .validated = true});
  memory({.title = "remove", .confidence = 0.5, .extracted_at = days_ago(40)});
  memory({.title = "demote", .confidence = 0.7, .extracted_at = days_ago(20)});
  memory({.title = "stay",
          .confidence = 0.9,
          .access_count = 4,
          .extracted_at = days_ago(30),
          .last_accessed_at = days_ago(2)});
  memory({.title = "low-up",
          .state = "low",
          .confidence = 0.8,
          .access_count = 5,
          .extracted_at = days_ago(30),
          .last_accessed_at = days_ago(1)});
  memory({.title = "stale",
          .state = "high",
          .confidence = 0.6,
          .access_count = 2,
          .extracted_at = days_ago(200),
          .last_accessed_at = days_ago(100)});
  // Neither this row nor the next is evaluated, old as they are: one is already removed and the
  // other belongs to project "q". That leaves six of the eight.
  memory({.title = "gone", .state = "removed", .extracted_at = days_ago(400)});
  memory({.project = "q", .title = "other", .extracted_at = days_ago(400)});

  const auto result = run();
  EXPECT_EQ(result.project_id, "p");
  EXPECT_EQ(result.memories_evaluated, 6u);
  // Both starting states count: "promote" goes from new to high and "low-up" straight from low to
  // high. Likewise "demote" goes from new to low and "stale" from high to low.
  EXPECT_EQ(result.promoted, 2u);
  EXPECT_EQ(result.demoted, 2u);
  EXPECT_EQ(result.removed, 1u);
  EXPECT_EQ(result.unchanged, 1u);
  // "stay" yields no transition, so the order by extraction age is demote (20 days), low-up (30),
  // remove (40), promote (60), stale (200). Index 0 is therefore "demote" and index 4 "stale".
  ASSERT_EQ(result.transitions.size(), 5u);
  // Newest extracted first.
  EXPECT_EQ(result.transitions[0].reason, "Score 0.37 < 0.40 after 20 days");
  EXPECT_EQ(result.transitions[4].reason, "Score dropped to 0.22, stale for 100 days");
  EXPECT_EQ(states(),
            (std::vector<std::string>{"promote:high", "remove:removed", "demote:low", "stay:new",
                                      "low-up:high", "stale:low", "gone:removed", "other:new"}));

  // A second run finds nothing more to do for the moved memories.
  const auto again = run();
  // One fewer than before, because "remove" is now in the removed state and is no longer read.
  EXPECT_EQ(again.memories_evaluated, 5u);
  EXPECT_TRUE(again.transitions.empty());
}

TEST_F(RankingRun, BatchSizeAndEmptyProjects) {
  EXPECT_EQ(run().memories_evaluated, 0u);
  memory({.title = "only removed", .state = "removed"});
  EXPECT_EQ(run().memories_evaluated, 0u);
  for (int i = 0; i < 3; ++i) {
    memory({.title = "m" + std::to_string(i), .confidence = 0.5, .extracted_at = days_ago(40 + i)});
  }
  // A batch of zero reads no rows, so m0 keeps its state even though it is due for removal.
  EXPECT_EQ(run(0).memories_evaluated, 0u);
  EXPECT_EQ(states()[1], "m0:new");
  // m0, m1 and m2 are 40, 41 and 42 days old, so a batch of two takes m0 and m1 and leaves m2 for
  // a later run.
  const auto two = run(2);
  EXPECT_EQ(two.memories_evaluated, 2u);  // the newest two
  EXPECT_EQ(states(), (std::vector<std::string>{"only removed:removed", "m0:removed", "m1:removed",
                                                "m2:new"}));
  EXPECT_EQ(run(-1).memories_evaluated, 1u);  // a negative limit reads all
}

TEST_F(RankingRun, RowsThatDoNotConvertAreSkipped) {
  memory({.title = "good", .confidence = 0.5, .extracted_at = days_ago(40)});
  memory({.title = "bad confidence", .extracted_at = days_ago(40)});
  memory({.title = "bad count", .extracted_at = days_ago(40)});
  memory({.title = "bad date", .extracted_at = "last tuesday"});
  // SQLite keeps text that is not a number even in a numeric column, so these updates leave values
  // that cannot be read as a number. Both rows drop out of the count instead of failing the run.
  exec("UPDATE memories SET confidence = 'high' WHERE title = 'bad confidence'");
  exec("UPDATE memories SET access_count = 'many' WHERE title = 'bad count'");
  const auto result = run();
  EXPECT_EQ(result.memories_evaluated, 2u);  // "bad date" has age 0 and stays
  EXPECT_EQ(result.removed, 1u);
  EXPECT_EQ(result.unchanged, 1u);
}

TEST_F(RankingRun, MemoryRemovedDuringTheRunStaysRemoved) {
  const auto removed_meanwhile = memory({.title = "a", .extracted_at = days_ago(40)});
  memory({.title = "b", .extracted_at = days_ago(41)});
  const auto now = ormelk::base::utc_now();
  // Reading and deciding happen here as separate calls, which opens the gap in which another
  // writer can change the rows. "a" is a day newer than "b", so decided[0] belongs to "a".
  auto rows =
      std::get<std::vector<ormelk::ai::MemoryStateRow>>(read_ranking_rows(*t.db, "p", 500, now));
  auto decided = decide_transitions(rows, now);
  ASSERT_EQ(decided.size(), 2u);
  // A user removes "a" between the read and the write; "b" is edited to
  // "low" by someone else.
  exec("UPDATE memories SET state = 'removed' WHERE id = " + std::to_string(removed_meanwhile));
  exec("UPDATE memories SET state = 'low' WHERE title = 'b'");
  decided[0].to_state = "high";  // what a stale decision would have written
  const auto applied = std::get<std::vector<StateTransition>>(apply_transitions(*t.db, decided));
  // Both decisions started from a state the rows no longer hold, so neither is written and neither
  // is reported as applied.
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(states(), (std::vector<std::string>{"a:removed", "b:low"}));
}

TEST_F(RankingRun, UpdateFailureStopsTheRun) {
  for (const char* title : {"u1", "u2", "u3", "u4", "u5"}) {
    memory({.title = title, .confidence = 0.5, .extracted_at = days_ago(40)});
  }
  // The third update in reading order (newest first: u5, u4, u3) is refused.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF state ON memories WHEN old.title = 'u3' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto outcome = refresh_memory_states(*t.db, "p", 500);
  // The lambda ends the guard's life before states() below takes the connection again.
  const auto id = [&] {
    auto guard = ormelk::db::lock_connection(*t.db);
    return ormelk::db::test::scalar(guard.connection(), "SELECT id FROM memories WHERE title='u3'");
  }();
  EXPECT_EQ(std::get<std::string>(outcome),
            "Failed to update memory " + std::to_string(id) + ": refused");
  // The pass is not one all-or-nothing change: u5 and u4 keep the state written before the
  // refusal, while u2 and u1 are never reached.
  EXPECT_EQ(states(),
            (std::vector<std::string>{"u1:new", "u2:new", "u3:new", "u4:removed", "u5:removed"}));
}

TEST_F(RankingRun, JobOnThePoolKeepsTheBatchBits) {
  for (int i = 0; i < 3; ++i) memory({.title = "m" + std::to_string(i)});
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io, rank_project_job(t.db, "p", std::numeric_limits<std::uint64_t>::max()),
      boost::asio::use_future);
  // The context must run before future.get(), since this thread is what drives the coroutine;
  // waiting first would block for good.
  io.run();
  const auto outcome = future.get();
  EXPECT_EQ(std::get<RankingResult>(outcome).memories_evaluated, 3u);
}

TEST_F(RankingRun, Statistics) {
  // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared as a
  // whole.
  auto stats = [&] {
    auto guard = ormelk::db::lock_connection(*t.db);
    return std::get<nlohmann::json>(ormelk::db::memory_ranking_stats(guard.connection(), "p"))
        .dump();
  };
  EXPECT_EQ(stats(), R"({"avg_confidence":0.0,"project_id":"p","state_counts":{}})");
  memory({.title = "r1", .state = "removed", .confidence = 0.1});
  EXPECT_EQ(stats(), R"({"avg_confidence":0.0,"project_id":"p","state_counts":{"removed":1}})");
  memory({.title = "n1", .confidence = 0.5});
  memory({.title = "h1", .state = "high", .confidence = 1.0});
  // Removed memories are counted by state but left out of the average, and project "q" is left out
  // of both: (0.5 + 1.0) / 2 = 0.75. Including r1 would give 1.6 / 3, about 0.53.
  memory({.project = "q", .title = "q1", .confidence = 0.0});
  EXPECT_EQ(
      stats(),
      R"({"avg_confidence":0.75,"project_id":"p","state_counts":{"high":1,"new":1,"removed":1}})");
}

}  // namespace
