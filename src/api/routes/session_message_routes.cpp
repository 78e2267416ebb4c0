// Messages of one session: the page, one message's transcript record,
// appended messages and agent summaries.
#include <limits>

#include "api/routes/session_common.hpp"
#include "api/routes/session_files.hpp"
#include "api/routes/session_requests.hpp"
#include "api/routes/session_routes.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "db/blocking.hpp"
#include "db/session_queries.hpp"
#include "ephemeral/store.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using namespace session_detail;

namespace {

// The JSON reader refuses deeper nesting; such a record is answered raw.
constexpr int kMaxJsonDepth = 127;

json optional_text(const std::optional<std::string>& value) {
  return value ? json(base::to_utf8_lossy(*value)) : json(nullptr);
}

json optional_int(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// The 18-member in-memory form of a message view.
json ephemeral_message_json(const ephemeral::EphemeralMessage& m, const std::string& session_id) {
  json view = json::object();
  view["byte_length"] = static_cast<std::int64_t>(m.byte_length);
  view["byte_offset"] = static_cast<std::int64_t>(m.byte_offset);
  view["cache_creation_tokens"] = optional_int(m.cache_creation_tokens);
  view["cache_read_tokens"] = optional_int(m.cache_read_tokens);
  view["content_preview"] = base::to_utf8_lossy(m.content_preview);
  view["has_code"] = m.has_code;
  view["has_error"] = m.has_error;
  view["has_file_changes"] = m.has_file_changes;
  view["input_tokens"] = optional_int(m.input_tokens);
  view["model"] = optional_text(m.model);
  view["output_tokens"] = optional_int(m.output_tokens);
  view["role"] = base::to_utf8_lossy(m.role);
  view["sequence_num"] = m.sequence_num;
  view["session_id"] = session_id;
  view["timestamp"] = base::to_utf8_lossy(m.timestamp);
  view["tool_name"] = optional_text(m.tool_name);
  view["tool_summary"] = optional_text(m.tool_summary);
  view["tool_type"] = optional_text(m.tool_type);
  return view;
}

// True when arrays and objects nest deeper than the reader accepts.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The record as parsed JSON, or {"raw": text} when it is not one JSON value.
json content_body(const std::string& text) {
  if (!too_deep(text)) {
    json value = json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
  }
  json raw = json::object();
  raw["raw"] = text;
  return raw;
}

}  // namespace

asio::awaitable<HttpResponse> list_session_messages(AppState state, HttpRequest request,
                                                    PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto query = read_query(kSessionMessagesQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& fields = std::get<json>(query);

  if (state.ephemeral) {
    auto all = state.ephemeral->get_ephemeral_messages(id);
    const std::uint64_t n = all.size();
    const auto offset = static_cast<std::uint64_t>(fields.value("offset", std::int64_t{0}));
    const auto limit = fields.contains("limit")
                           ? static_cast<std::uint64_t>(fields["limit"].get<std::int64_t>())
                           : n;
    json messages = json::array();
    for (std::uint64_t i = offset, taken = 0; i < n && taken < limit; ++i, ++taken) {
      messages.push_back(ephemeral_message_json(all[i], id));
    }
    json body = json::object();
    body["messages"] = std::move(messages);
    body["total"] = n;
    co_return json_response(200, body);
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  const std::int64_t limit = fields.value("limit", std::numeric_limits<std::int64_t>::max());
  const std::int64_t offset = fields.value("offset", std::int64_t{0});
  auto job = catching([id, limit, offset](SQLite::Database& c) {
    return db::load_session_messages_page(c, id, limit, offset);
  });
  auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& page = std::get<db::MessagesPage>(outcome);
  json body = json::object();
  body["messages"] = std::move(page.messages);
  body["total"] = page.total;
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> get_message_content(AppState state, HttpRequest, PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto seq_read = read_path_i64(params, "seq");
  if (auto* refusal = std::get_if<HttpResponse>(&seq_read)) co_return std::move(*refusal);
  const std::int64_t seq = std::get<std::int64_t>(seq_read);
  constexpr std::string_view kMessageNotFound = "Message not found";

  db::MessageLocation location;
  if (state.ephemeral) {
    auto session = state.ephemeral->get_ephemeral_session(id);
    if (!session) co_return error_response(404, kMessageNotFound);
    auto message = state.ephemeral->find_ephemeral_message(id, seq);
    if (!message) co_return error_response(404, kMessageNotFound);
    location.file_path = session->file_path;
    location.byte_offset = static_cast<std::int64_t>(message->byte_offset);
    location.byte_length = static_cast<std::int64_t>(message->byte_length);
  } else if (state.db) {
    auto job =
        catching([id, seq](SQLite::Database& c) { return db::load_message_location(c, id, seq); });
    auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
    if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
    auto& found = std::get<std::optional<db::MessageLocation>>(outcome);
    if (!found) co_return error_response(404, kMessageNotFound);
    location = std::move(*found);
  } else {
    co_return error_response(500, kNoStorage);
  }

  auto read = [location] { return read_content_range(location); };
  ContentRange range = co_await runtime::run_blocking(std::move(read));
  switch (range.kind) {
    case ContentRange::Kind::NoResult:
      co_return error_response(500, "Task panicked");
    case ContentRange::Kind::Failed:
      co_return error_response(404, "Failed to read file: " + range.text);
    case ContentRange::Kind::Text:
      break;
  }
  co_return json_response(200, content_body(range.text));
}

asio::awaitable<HttpResponse> append_session_messages(AppState state, HttpRequest request,
                                                      PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto body_read = read_json_body(kAppendMessagesRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  if (!state.db) co_return error_response(501, kNotInEphemeral);
  db::AppendMessagesInput input = append_input_of(std::get<json>(body_read));

  auto job = catching(
      [id, input](SQLite::Database& c) { return db::insert_appended_messages(c, id, input); });
  auto outcome = co_await db::run_db_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  const auto& result = std::get<db::AppendMessagesResult>(outcome);
  json entries = json::array();
  for (const auto& entry : result.entries) {
    json item = json::object();
    item["role"] = entry.role;
    item["sequence_num"] = entry.sequence_num;
    entries.push_back(std::move(item));
  }
  json body = json::object();
  body["messages"] = std::move(entries);
  body["session_id"] = id;
  body["total_count"] = result.total_count;
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> update_agent_summary(AppState state, HttpRequest request,
                                                   PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto body_read = read_json_body(kUpdateAgentSummaryRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  if (!state.db) co_return error_response(501, kNotInEphemeral);
  db::AgentSummaryInput input = agent_summary_input_of(std::get<json>(body_read));

  std::string stamp = base::now_rfc3339();
  auto job = catching([id, input, stamp](SQLite::Database& c) {
    return db::upsert_agent_summary_message(c, id, input, stamp);
  });
  auto outcome = co_await db::run_db_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  const auto& result = std::get<db::AgentSummaryResult>(outcome);
  json body = json::object();
  body["action"] = result.created ? "created" : "updated";
  body["id"] = result.id;
  body["sequence_num"] = result.sequence_num ? json(*result.sequence_num) : json(nullptr);
  body["session_id"] = id;
  co_return json_response(200, body);
}

}  // namespace ormelk::api
