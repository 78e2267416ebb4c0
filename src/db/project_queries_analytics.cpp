/*
 * Computes one project's analytics with a series of aggregate queries, each limited to that
 * project's sessions with is_hidden = 0. Totals pass through single_row into the stats, and lists
 * pass through read_rows with a reader that takes columns by position, so each SELECT list and its
 * reader must change together. Every statement has the project id as its one parameter, bound by
 * prepared. A value that does not convert costs only its own row or its own statement's figures,
 * while an SQLite error ends the whole call.
 */
#include "db/project_queries_analytics.hpp"

#include <SQLiteCpp/Statement.h>

#include <array>

#include "base/error.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {

namespace {

// Joined to the neighbouring literals at compile time, so it starts with a space and whatever
// follows it must too. The inner join leaves out sessions without messages.
#define ORMELK_VISIBLE_MESSAGES                                        \
  " FROM session_messages sm JOIN sessions s ON sm.session_id = s.id " \
  "WHERE s.project_id = ? AND s.is_hidden = 0"

// The LEFT JOIN keeps a session without messages as one row whose sm columns are NULL. Queries on
// it must therefore use COUNT(sm.id), which gives 0 there, and not COUNT(*), which would give 1. A
// WHERE condition on an sm column would normally drop such sessions again.
#define ORMELK_VISIBLE_SESSIONS_WITH_MESSAGES                               \
  " FROM sessions s LEFT JOIN session_messages sm ON s.id = sm.session_id " \
  "WHERE s.project_id = ? AND s.is_hidden = 0"

constexpr const char* kSessionCount =
    "SELECT COUNT(*) FROM sessions WHERE project_id = ? AND is_hidden = 0";

// SUM over no rows is NULL, hence the COALESCE. The messages are not joined in, because a session
// of 1000 ms with 3 messages would then add 3000.
constexpr const char* kDurationTotal =
    "SELECT COALESCE(SUM(duration_ms), 0) FROM sessions WHERE project_id = ? AND is_hidden = 0";

// The counts overlap: an assistant row with a tool_name adds to the total, to the assistant
// messages and to the tool uses. Without any messages the SUMs are NULL, which single_row turns
// into zeros for all six figures.
constexpr const char* kMessageTotals =
    "SELECT COUNT(*), "
    "SUM(CASE WHEN has_error = 1 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN role = 'user' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN role = 'assistant' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN role = 'assistant' AND tool_name IS NOT NULL THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN role = 'user' AND tool_name IS NOT NULL THEN 1 ELSE 0 "
    "END)" ORMELK_VISIBLE_MESSAGES;

// Each sum needs its own COALESCE: single_row rejects a row as a whole, so one column holding only
// NULLs would otherwise set all four figures to 0.
constexpr const char* kTokenTotals =
    "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(cache_read_tokens), 0), "
    "COALESCE(SUM(cache_creation_tokens), 0)" ORMELK_VISIBLE_MESSAGES;

// The unqualified column names work only while sessions has no column of the same name; SQLite
// rejects an ambiguous name when preparing.
constexpr const char* kModelCounts =
    "SELECT model, COUNT(*)" ORMELK_VISIBLE_MESSAGES " AND model IS NOT NULL GROUP BY model";

// Grouping by s.id gives one row per session, those without messages included: their CASE sums
// come out as 0 through the ELSE branch, not as NULL.
constexpr const char* kSessionMetrics =
    "SELECT s.id, s.created_at, s.duration_ms, "
    "COALESCE(SUM(sm.input_tokens), 0), COALESCE(SUM(sm.output_tokens), 0), COUNT(sm.id), "
    "SUM(CASE WHEN sm.role = 'user' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN sm.role = 'assistant' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN sm.role = 'assistant' AND sm.tool_name IS NOT NULL THEN 1 ELSE 0 "
    "END)" ORMELK_VISIBLE_SESSIONS_WITH_MESSAGES " GROUP BY s.id ORDER BY s.created_at DESC";

// DATE gives NULL for text it cannot parse, and read_rows then leaves that row out. A time with an
// offset is moved to UTC first, so 23:30 at -02:00 falls on the next day.
constexpr const char* kActiveDates =
    "SELECT DISTINCT DATE(created_at) FROM sessions WHERE project_id = ? AND is_hidden = 0 "
    "ORDER BY DATE(created_at) DESC";

// The second column adds input and output only: 100 input, 40 output and 500 cache-read tokens
// give 140. All tokens of a session count on the day the session was created, whatever the times
// of its messages.
constexpr const char* kDailyTokens =
    "SELECT DATE(s.created_at) as date, "
    "COALESCE(SUM(sm.input_tokens), 0) + COALESCE(SUM(sm.output_tokens), 0), "
    "COALESCE(SUM(sm.input_tokens), 0), COALESCE(SUM(sm.output_tokens), 0), "
    "COALESCE(SUM(sm.cache_read_tokens), 0), "
    "COALESCE(SUM(sm.cache_creation_tokens), 0)" ORMELK_VISIBLE_SESSIONS_WITH_MESSAGES
    " GROUP BY DATE(s.created_at) ORDER BY date DESC";

// HAVING removes days without errors, so a missing day means none were found among the readable
// rows, not that nothing ran.
constexpr const char* kDailyErrors =
    "SELECT DATE(s.created_at) as date, "
    "SUM(CASE WHEN sm.has_error = 1 THEN 1 ELSE 0 END)" ORMELK_VISIBLE_SESSIONS_WITH_MESSAGES
    " GROUP BY DATE(s.created_at) "
    "HAVING SUM(CASE WHEN sm.has_error = 1 THEN 1 ELSE 0 END) > 0 ORDER BY date DESC";

// Each session is summed on its own first, so its duration enters its day
// once however many messages it has.
constexpr const char* kDailyVibe =
    "WITH per_session AS ("
    "SELECT DATE(s.created_at) AS date, COALESCE(s.duration_ms, 0) AS duration_ms, "
    "COUNT(sm.id) AS total_messages, "
    "SUM(CASE WHEN sm.role = 'user' THEN 1 ELSE 0 END) AS user_messages, "
    "COALESCE(SUM(sm.input_tokens), 0) AS input_tokens, "
    "COALESCE(SUM(sm.output_tokens), 0) AS output_tokens, "
    "COALESCE(SUM(sm.cache_read_tokens), 0) AS cache_read_tokens, "
    "COALESCE(SUM(sm.cache_creation_tokens), 0) AS "
    "cache_creation_tokens" ORMELK_VISIBLE_SESSIONS_WITH_MESSAGES
    " GROUP BY s.id) "
    "SELECT date, SUM(total_messages), SUM(user_messages), SUM(duration_ms), "
    "SUM(input_tokens), SUM(output_tokens), SUM(cache_read_tokens), SUM(cache_creation_tokens) "
    "FROM per_session GROUP BY date ORDER BY date DESC";

#undef ORMELK_VISIBLE_MESSAGES
#undef ORMELK_VISIBLE_SESSIONS_WITH_MESSAGES

// A statement of this call with the project id bound to its one parameter.
SQLite::Statement prepared(SQLite::Database& connection, const char* sql,
                           const std::string& project_id) {
  SQLite::Statement statement(connection, sql);
  // This bind copies the text, so the returned statement does not depend on the caller's string.
  statement.bind(1, project_id);
  return statement;
}

// The integers of a single-row statement; all zero when the row is missing
// or any of its columns is not an integer.
template <std::size_t N>
std::array<std::int64_t, N> single_row(SQLite::Database& connection, const char* sql,
                                       const std::string& project_id) {
  SQLite::Statement statement = prepared(connection, sql, project_id);
  std::array<std::int64_t, N> values{};
  if (!statement.executeStep()) return values;
  try {
    // Filled apart from values so that a failure in a later column cannot leave the earlier ones
    // set: the result is all or nothing.
    std::array<std::int64_t, N> read{};
    for (std::size_t i = 0; i < N; ++i) read[i] = column_int64(statement, static_cast<int>(i));
    values = read;
  } catch (const base::ServiceError&) {
    // An unreadable row leaves this statement's figures at 0.
  }
  return values;
}

// Reads every row of `statement` with `row`, leaving out rows that do not
// convert.
template <class T, class Reader>
std::vector<T> read_rows(SQLite::Statement& statement, Reader row) {
  std::vector<T> out;
  // Stepping stays outside the try, so an SQLite error reaches compute_project_analytics instead
  // of being taken for an unreadable row. The order set by the SQL is kept.
  while (statement.executeStep()) {
    try {
      out.push_back(row(statement));
    } catch (const base::ServiceError&) {
      // Left out; the next row is read.
    }
  }
  return out;
}

SessionMetric session_metric_row(const SQLite::Statement& row) {
  SessionMetric metric;
  metric.session_id = column_text(row, 0);
  metric.created_at = column_text(row, 1);
  // An unknown duration stays empty here, whereas the project and daily sums count it as 0.
  metric.duration_ms = column_optional_int64(row, 2);
  metric.input_tokens = column_int64(row, 3);
  metric.output_tokens = column_int64(row, 4);
  metric.message_count = column_int64(row, 5);
  metric.user_messages = column_int64(row, 6);
  metric.assistant_messages = column_int64(row, 7);
  metric.tool_uses = column_int64(row, 8);
  return metric;
}

DailyTokens daily_tokens_row(const SQLite::Statement& row) {
  DailyTokens day;
  day.date = column_text(row, 0);
  day.total_tokens = column_int64(row, 1);
  day.input_tokens = column_int64(row, 2);
  day.output_tokens = column_int64(row, 3);
  day.cache_read_tokens = column_int64(row, 4);
  day.cache_creation_tokens = column_int64(row, 5);
  return day;
}

DailyErrors daily_errors_row(const SQLite::Statement& row) {
  // The initializers follow the member order of DailyErrors, so the date must stay its first
  // member and the count its second.
  return DailyErrors{column_text(row, 0), column_int64(row, 1)};
}

DailyVibe daily_vibe_row(const SQLite::Statement& row) {
  DailyVibe day;
  day.date = column_text(row, 0);
  day.total_messages = column_int64(row, 1);
  day.user_messages = column_int64(row, 2);
  day.duration_ms = column_int64(row, 3);
  day.input_tokens = column_int64(row, 4);
  day.output_tokens = column_int64(row, 5);
  day.cache_read_tokens = column_int64(row, 6);
  day.cache_creation_tokens = column_int64(row, 7);
  return day;
}

void fill_stats(SQLite::Database& connection, const std::string& project_id,
                AnalyticsStats& stats) {
  stats.total_sessions = single_row<1>(connection, kSessionCount, project_id)[0];
  stats.total_duration_ms = single_row<1>(connection, kDurationTotal, project_id)[0];

  const auto messages = single_row<6>(connection, kMessageTotals, project_id);
  // The indexes follow the SELECT list of kMessageTotals; a column inserted there shifts every
  // later one.
  stats.total_messages = messages[0];
  stats.messages_with_errors = messages[1];
  stats.user_messages = messages[2];
  stats.assistant_messages = messages[3];
  stats.tool_uses = messages[4];
  stats.tool_results = messages[5];

  const auto tokens = single_row<4>(connection, kTokenTotals, project_id);
  stats.total_input_tokens = tokens[0];
  stats.total_output_tokens = tokens[1];
  stats.total_cache_read_tokens = tokens[2];
  stats.total_cache_creation_tokens = tokens[3];

  SQLite::Statement models = prepared(connection, kModelCounts, project_id);
  while (models.executeStep()) {
    try {
      // Both columns are read before the map is touched, so an unreadable count leaves no entry
      // for its model.
      std::string model = column_text(models, 0);
      const std::int64_t count = column_int64(models, 1);
      stats.models_used.insert_or_assign(std::move(model), count);
    } catch (const base::ServiceError&) {
      // Left out.
    }
  }
}

}  // namespace

// The statements run one after another with no transaction of their own. A caller that needs all
// parts to show the same state of the data must hold one around the call.
ProjectAnalytics compute_project_analytics(SQLite::Database& connection,
                                           const std::string& project_id) {
  try {
    ProjectAnalytics out;
    fill_stats(connection, project_id, out.stats);
    {
      // The inner block finalizes each statement before the next one is prepared.
      SQLite::Statement statement = prepared(connection, kSessionMetrics, project_id);
      out.session_metrics = read_rows<SessionMetric>(statement, session_metric_row);
    }
    {
      SQLite::Statement statement = prepared(connection, kActiveDates, project_id);
      out.active_dates = read_rows<std::string>(
          statement, [](const SQLite::Statement& row) { return column_text(row, 0); });
    }
    {
      SQLite::Statement statement = prepared(connection, kDailyTokens, project_id);
      out.daily_tokens = read_rows<DailyTokens>(statement, daily_tokens_row);
    }
    {
      SQLite::Statement statement = prepared(connection, kDailyErrors, project_id);
      out.daily_errors = read_rows<DailyErrors>(statement, daily_errors_row);
    }
    {
      // Two sessions of one day, 1000 ms with 3 messages and 500 ms with none, give one row with 3
      // messages and 1500 ms.
      SQLite::Statement statement = prepared(connection, kDailyVibe, project_id);
      out.daily_vibe = read_rows<DailyVibe>(statement, daily_vibe_row);
    }
    return out;
  } catch (const SQLite::Exception& error) {
    throw database_error(error);
  }
}

}  // namespace ormelk::db
