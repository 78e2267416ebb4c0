/*
 * Moves memories between states by weighing how much and how recently each was used.
 * decide_transitions hands each row to decide_transition, which takes the score from memory_score
 * and tests it, with age, idle time or access count, against the rules of the row's current state.
 * Ages and idle times both come from elapsed_days, so one "now" has to serve the whole run.
 * summarize_ranking then tallies the transitions by their target state.
 */
#include "ai/memories/ranking_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "ai/memories/type.hpp"

namespace ormelk::ai {
namespace {

// This bound and the next are not part of RankingThresholds, so a caller's own thresholds leave
// the way from low back to high unchanged.
constexpr double kLowToHighScore = 0.6;
constexpr std::int64_t kLowToHighAccess = 5;
constexpr double kAccessSaturation = 10.0;
constexpr double kRecencyDays = 90.0;
// With a confidence of at most 1, an unvalidated memory reaches 0.85 at best; the bonus lifts the
// ceiling to 1.0.
constexpr double kAccessWeight = 0.35;
constexpr double kConfidenceWeight = 0.25;
constexpr double kRecencyWeight = 0.25;
constexpr double kValidatedBonus = 0.15;

std::int64_t idle_days(const MemoryStateRow& row, base::UtcTime now) {
  if (row.last_accessed_at) return elapsed_days(now, *row.last_accessed_at);
  return elapsed_days(now, row.extracted_at);
}

StateTransition make(const MemoryStateRow& row, MemoryState to, double score, std::string reason) {
  return {row.id, row.state, std::string(memory_state_name(to)), score, std::move(reason)};
}

}  // namespace

std::int64_t elapsed_days(base::UtcTime now, base::UtcTime then) {
  // Whole seconds and their fractions apart, so that times centuries apart
  // do not overflow the nanosecond count.
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto now_s = floor<seconds>(now);
  const auto then_s = floor<seconds>(then);
  std::int64_t diff = (now_s - then_s).count();
  const auto fraction = (now - now_s) - (then - then_s);
  // Flooring can overstate the gap by a second: 10.2 s less 8.9 s gives 2 with a fraction of -0.7,
  // so 2 becomes 1, the whole part of 1.3. The next line mirrors this for negative gaps.
  if (diff > 0 && fraction.count() < 0) --diff;
  if (diff < 0 && fraction.count() > 0) ++diff;
  return diff / 86400;
}

double memory_score(const MemoryStateRow& row, base::UtcTime now) {
  const double access = std::min(static_cast<double>(row.access_count) / kAccessSaturation, 1.0);
  // A time in the future counts as 0 idle days, which keeps recency from exceeding 1.
  const double idle = static_cast<double>(std::max<std::int64_t>(0, idle_days(row, now)));
  const double recency = std::max(0.0, 1.0 - idle / kRecencyDays);
  const double bonus = row.is_validated ? kValidatedBonus : 0.0;
  // With 5 accesses, confidence 0.8, 45 idle days and no validation this is 0.175 + 0.2 + 0.125 =
  // 0.5.
  return ((kAccessWeight * access + kConfidenceWeight * row.confidence) +
          kRecencyWeight * recency) +
         bonus;
}

std::optional<StateTransition> decide_transition(const MemoryStateRow& row, base::UtcTime now,
                                                 const RankingThresholds& t) {
  const auto state = parse_memory_state(row.state);
  if (!state) return std::nullopt;
  const double score = memory_score(row, now);
  const std::int64_t age = elapsed_days(now, row.extracted_at);
  const std::int64_t accesses = row.access_count;
  switch (*state) {
    case MemoryState::New:
      if (score >= t.promote_score && accesses >= t.promote_min_access) {
        return make(row, MemoryState::High, score,
                    fmt::format("Score {:.2f} >= {:.2f} with {} accesses", score, t.promote_score,
                                accesses));
      }
      // Must precede the demotion test, which under the default bounds also holds for such a row:
      // score 0.25 at 40 days is removed with 0 accesses but becomes low with 1.
      if (score < t.remove_score && age > t.remove_after_days && accesses == 0) {
        return make(row, MemoryState::Removed, score,
                    fmt::format("Score {:.2f} < {:.2f} after {} days with 0 accesses", score,
                                t.remove_score, age));
      }
      if (score < t.demote_score && age > t.demote_after_days) {
        return make(row, MemoryState::Low, score,
                    fmt::format("Score {:.2f} < {:.2f} after {} days", score, t.demote_score, age));
      }
      return std::nullopt;
    case MemoryState::Low:
      if (score >= kLowToHighScore && accesses >= kLowToHighAccess) {
        return make(row, MemoryState::High, score,
                    fmt::format("Score improved to {:.2f} with {} accesses", score, accesses));
      }
      return std::nullopt;
    case MemoryState::High: {
      const std::int64_t idle = idle_days(row, now);
      // Under the default 90 days recency is already 0 here, so 2 accesses and confidence 0.8
      // score 0.27 and the memory drops to low.
      if (score < t.demote_score && idle > t.stale_days && !row.is_validated) {
        return make(row, MemoryState::Low, score,
                    fmt::format("Score dropped to {:.2f}, stale for {} days", score, idle));
      }
      return std::nullopt;
    }
    case MemoryState::Removed:
      return std::nullopt;
  }
  return std::nullopt;
}

// Falling back to now makes the age 0, so the age tests for a new memory do not fire under the
// default bounds.
base::UtcTime ranking_extracted_at(std::string_view text, base::UtcTime now) {
  const auto parsed = base::parse_rfc3339(text);
  return parsed ? parsed->utc : now;
}

std::optional<base::UtcTime> ranking_last_accessed_at(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto parsed = base::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return parsed->utc;
}

std::vector<StateTransition> decide_transitions(const std::vector<MemoryStateRow>& rows,
                                                base::UtcTime now,
                                                const RankingThresholds& thresholds) {
  std::vector<StateTransition> transitions;
  for (const auto& row : rows) {
    if (auto transition = decide_transition(row, now, thresholds)) {
      transitions.push_back(std::move(*transition));
    }
  }
  return transitions;
}

RankingResult summarize_ranking(std::string project_id, std::uint64_t evaluated,
                                std::vector<StateTransition> transitions) {
  RankingResult result;
  result.project_id = std::move(project_id);
  result.memories_evaluated = evaluated;
  for (const auto& transition : transitions) {
    if (transition.to_state == "high") ++result.promoted;
    if (transition.to_state == "low") ++result.demoted;
    if (transition.to_state == "removed") ++result.removed;
  }
  // Unsigned, so evaluated must be at least the number of transitions; the size has to be taken
  // before the move below empties the vector.
  result.unchanged = evaluated - transitions.size();
  result.transitions = std::move(transitions);
  return result;
}

}  // namespace ormelk::ai
