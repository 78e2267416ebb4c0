/*
 * Turns the analytics records of a project into ordered JSON by copying fields one to one, with no
 * sums or filtering. The top-level writer calls one helper per section and nests the results under
 * fixed keys. Since ordered_json keeps insertion order, the order of the assignments is the order
 * of the keys in the output, and moving a line changes the answer's layout.
 */
#include "api/routes/project_analytics_json.hpp"

#include <nlohmann/json.hpp>

namespace ormelk::api {

using nlohmann::ordered_json;

namespace {

// The counters go out as stored. Only `models_used` is nested, through the writer that the header
// also offers to other callers.
ordered_json write_stats(const db::AnalyticsStats& stats) {
  ordered_json out = ordered_json::object();
  out["total_sessions"] = stats.total_sessions;
  out["total_messages"] = stats.total_messages;
  out["total_duration_ms"] = stats.total_duration_ms;
  out["messages_with_errors"] = stats.messages_with_errors;
  out["total_input_tokens"] = stats.total_input_tokens;
  out["total_output_tokens"] = stats.total_output_tokens;
  out["total_cache_read_tokens"] = stats.total_cache_read_tokens;
  out["total_cache_creation_tokens"] = stats.total_cache_creation_tokens;
  out["models_used"] = write_models_used(stats.models_used);
  out["user_messages"] = stats.user_messages;
  out["assistant_messages"] = stats.assistant_messages;
  out["tool_uses"] = stats.tool_uses;
  out["tool_results"] = stats.tool_results;
  return out;
}

// Gives one object per session in the order of the input. No sessions give an empty array, because
// the value starts as an array and not as null.
ordered_json write_session_metrics(const std::vector<db::SessionMetric>& metrics) {
  ordered_json out = ordered_json::array();
  for (const db::SessionMetric& m : metrics) {
    ordered_json item = ordered_json::object();
    item["session_id"] = m.session_id;
    item["created_at"] = m.created_at;
    // A session without a duration gets an explicit null, so the key is present in each item. Both
    // branches are wrapped in ordered_json because the conditional needs one common type for a
    // number and a null.
    item["duration_ms"] = m.duration_ms ? ordered_json(*m.duration_ms) : ordered_json(nullptr);
    item["input_tokens"] = m.input_tokens;
    item["output_tokens"] = m.output_tokens;
    item["message_count"] = m.message_count;
    item["user_messages"] = m.user_messages;
    item["assistant_messages"] = m.assistant_messages;
    item["tool_uses"] = m.tool_uses;
    out.push_back(std::move(item));
  }
  return out;
}

// Days come out as given: no gaps are filled and nothing is sorted here.
ordered_json write_daily_tokens(const std::vector<db::DailyTokens>& days) {
  ordered_json out = ordered_json::array();
  for (const db::DailyTokens& d : days) {
    ordered_json item = ordered_json::object();
    item["date"] = d.date;
    // The total is copied from the record and not added up from the four token counts below.
    item["total_tokens"] = d.total_tokens;
    item["input_tokens"] = d.input_tokens;
    item["output_tokens"] = d.output_tokens;
    item["cache_read_tokens"] = d.cache_read_tokens;
    item["cache_creation_tokens"] = d.cache_creation_tokens;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// The std::map iterates in key order, so the models appear sorted by name and not by count. An
// empty map gives an empty object.
ordered_json write_models_used(const std::map<std::string, std::int64_t>& models) {
  ordered_json out = ordered_json::object();
  for (const auto& [model, count] : models) out[model] = count;
  return out;
}

ordered_json write_daily_errors(const std::vector<db::DailyErrors>& days) {
  ordered_json out = ordered_json::array();
  for (const db::DailyErrors& d : days) {
    ordered_json item = ordered_json::object();
    item["date"] = d.date;
    item["error_count"] = d.error_count;
    out.push_back(std::move(item));
  }
  return out;
}

// Unlike the daily token items, these carry no token total, only the separate token counts beside
// the message counts and the duration.
ordered_json write_daily_vibe(const std::vector<db::DailyVibe>& days) {
  ordered_json out = ordered_json::array();
  for (const db::DailyVibe& d : days) {
    ordered_json item = ordered_json::object();
    item["date"] = d.date;
    item["total_messages"] = d.total_messages;
    item["user_messages"] = d.user_messages;
    item["duration_ms"] = d.duration_ms;
    item["input_tokens"] = d.input_tokens;
    item["output_tokens"] = d.output_tokens;
    item["cache_read_tokens"] = d.cache_read_tokens;
    item["cache_creation_tokens"] = d.cache_creation_tokens;
    out.push_back(std::move(item));
  }
  return out;
}

ordered_json write_project_analytics(const db::ProjectAnalytics& analytics) {
  ordered_json out = ordered_json::object();
  out["stats"] = write_stats(analytics.stats);
  out["session_metrics"] = write_session_metrics(analytics.session_metrics);
  // Starting from an explicit array matters when there are no active dates: a default-constructed
  // value would be written as null instead of an empty list.
  ordered_json dates = ordered_json::array();
  for (const std::string& date : analytics.active_dates) dates.push_back(date);
  out["active_dates"] = std::move(dates);
  out["daily_tokens"] = write_daily_tokens(analytics.daily_tokens);
  out["daily_errors"] = write_daily_errors(analytics.daily_errors);
  out["daily_vibe"] = write_daily_vibe(analytics.daily_vibe);
  return out;
}

}  // namespace ormelk::api
