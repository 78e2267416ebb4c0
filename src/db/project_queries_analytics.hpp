// Usage figures of one project: totals over its visible sessions and their
// messages, one line per session, its active days and three per-day series.
//
// A session counts when its project_id is the project and is_hidden is 0;
// its messages count through it. Days are SQLite's DATE() of the session's
// created_at (UTC, the stored offset applied); a created_at that is no
// readable time forms no day but still counts in the totals.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::db {

struct AnalyticsStats {
  std::int64_t total_sessions = 0;
  std::int64_t total_messages = 0;
  std::int64_t total_duration_ms = 0;
  std::int64_t messages_with_errors = 0;
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t total_cache_read_tokens = 0;
  std::int64_t total_cache_creation_tokens = 0;
  std::map<std::string, std::int64_t> models_used;  // model -> messages carrying it
  std::int64_t user_messages = 0;
  std::int64_t assistant_messages = 0;
  std::int64_t tool_uses = 0;     // assistant messages with a tool_name
  std::int64_t tool_results = 0;  // user messages with a tool_name
};

struct SessionMetric {
  std::string session_id;
  std::string created_at;  // as stored
  std::optional<std::int64_t> duration_ms;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t message_count = 0;
  std::int64_t user_messages = 0;
  std::int64_t assistant_messages = 0;
  std::int64_t tool_uses = 0;
};

struct DailyTokens {
  std::string date;
  std::int64_t total_tokens = 0;  // input + output
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
};

struct DailyErrors {
  std::string date;
  std::int64_t error_count = 0;
};

struct DailyVibe {
  std::string date;
  std::int64_t total_messages = 0;
  std::int64_t user_messages = 0;
  std::int64_t duration_ms = 0;  // each of the day's sessions counted once, NULL as 0
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
};

struct ProjectAnalytics {
  AnalyticsStats stats;
  std::vector<SessionMetric> session_metrics;  // newest created_at text first
  std::vector<std::string> active_dates;       // newest first
  std::vector<DailyTokens> daily_tokens;       // newest first, one per day
  std::vector<DailyErrors> daily_errors;       // only days with errors, newest first
  std::vector<DailyVibe> daily_vibe;           // newest first, one per day
};

// Runs the ten statements on a connection the caller holds. An id that names
// no project gives the all-zero record. A result row that does not read as
// its expected types is left out (for the single-row totals: that total's
// figures stay 0). A statement that cannot be prepared, bound or stepped
// throws ServiceError (Database).
ProjectAnalytics compute_project_analytics(SQLite::Database& connection,
                                           const std::string& project_id);

}  // namespace ormelk::db
