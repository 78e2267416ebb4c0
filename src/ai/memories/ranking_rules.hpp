// The memory ranking rules: a memory's score from its use, age and
// confidence, and the state change that score and its state call for.
//
// Pure: the caller reads the rows, takes "now" once per run and writes the
// transitions. Scores are plain doubles compared against fixed bounds, so
// this code is built without fused multiply-adds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace ormelk::ai {

// Fixed bounds of one run; no configuration reaches them.
struct RankingThresholds {
  double promote_score = 0.7;
  std::int64_t promote_min_access = 3;
  double demote_score = 0.4;
  double remove_score = 0.3;
  std::int64_t stale_days = 90;
  std::int64_t demote_after_days = 14;
  std::int64_t remove_after_days = 30;
};

// One memory as ranking reads it.
struct MemoryStateRow {
  std::int64_t id = 0;
  std::string state;
  double confidence = 0.0;
  bool is_validated = false;
  std::int64_t access_count = 0;
  base::UtcTime extracted_at;
  std::optional<base::UtcTime> last_accessed_at;
};

// One decided change of state.
struct StateTransition {
  std::int64_t memory_id = 0;
  std::string from_state;
  std::string to_state;
  double score = 0.0;
  std::string reason;
};

// The outcome of one ranking run of a project.
struct RankingResult {
  std::string project_id;
  std::vector<StateTransition> transitions;
  std::uint64_t memories_evaluated = 0;
  std::uint64_t promoted = 0;
  std::uint64_t demoted = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
};

// Whole days from `then` to `now`: the signed difference in whole seconds,
// then whole days, each truncated toward zero (negative for a future time).
std::int64_t elapsed_days(base::UtcTime now, base::UtcTime then);

// ((0.35 × min(accesses / 10, 1) + 0.25 × confidence) + 0.25 × recency) +
// 0.15 if validated, where recency = max(0, 1 − max(0, idle days) / 90)
// and the idle time is the age when the memory was never returned.
double memory_score(const MemoryStateRow& row, base::UtcTime now);

// The transition the rules call for, or none. The first rule of the row's
// state that holds decides; a score that is not a number and a state other
// than "new", "low" and "high" match no rule.
std::optional<StateTransition> decide_transition(const MemoryStateRow& row, base::UtcTime now,
                                                 const RankingThresholds& thresholds = {});

// A stored time text as ranking reads it: RFC 3339 with any offset, in UTC.
// `extracted_at` that does not parse counts as `now`; `last_accessed_at`
// that does not parse counts as never.
base::UtcTime ranking_extracted_at(std::string_view text, base::UtcTime now);
std::optional<base::UtcTime> ranking_last_accessed_at(const std::optional<std::string>& text);

// The transitions of `rows`, in row order.
std::vector<StateTransition> decide_transitions(const std::vector<MemoryStateRow>& rows,
                                                base::UtcTime now,
                                                const RankingThresholds& thresholds = {});

// The result of a run that read `evaluated` rows and applied `transitions`:
// promoted counts "high", demoted "low", removed "removed", unchanged the
// rest of the rows read.
RankingResult summarize_ranking(std::string project_id, std::uint64_t evaluated,
                                std::vector<StateTransition> transitions);

}  // namespace ormelk::ai
