// Messages of one session: the page, one message's transcript record,
// appended messages and agent summaries.
#include "api/routes/session_common.hpp"
#include "api/routes/session_files.hpp"
#include "api/routes/session_requests.hpp"
#include "api/routes/session_routes.hpp"
#include "base/json_depth.hpp"
#include "runtime/blocking.hpp"
#include "store/sessions.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using namespace session_detail;

namespace {

// The record as parsed JSON, or {"raw": text} when it is not one JSON object
// (a record always is one: other values are bytes of a file that changed
// under the stored range; nesting deeper than the service reads counts as
// not JSON).
json content_body(const std::string& text) {
  // Depth is tested on the text, before parsing, so a record nested too deep is never built as a
  // value and goes out raw.
  if (!base::json_nests_too_deep(text)) {
    // With exceptions off, broken text gives a discarded value instead of a throw. The text `[1]`
    // parses but is no object, so it becomes {"raw":"[1]"}; a stored length of 0 gives empty text
    // and {"raw":""}.
    json value = json::parse(text, nullptr, false);
    if (!value.is_discarded() && value.is_object()) return value;
  }
  json raw = json::object();
  raw["raw"] = text;
  return raw;
}

// Shared by both write routes. Any miss other than NotKept answers 404.
HttpResponse miss_response(store::SessionWriteMiss miss) {
  if (miss == store::SessionWriteMiss::NotKept) return error_response(501, kNotInEphemeral);
  return error_response(404, kSessionNotFound);
}

}  // namespace

// Path and query are both read before the store is asked, and the first refusal ends the request.
// The store hands back finished JSON text, which is sent as it is rather than parsed and written
// again.
asio::awaitable<HttpResponse> list_session_messages(const AppState& state, HttpRequest request,
                                                    PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto query = read_query(kSessionMessagesQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& fields = std::get<json>(query);

  // A missing limit is passed on as empty, so the store can tell it from a given number; a missing
  // offset simply becomes 0.
  std::optional<std::int64_t> limit;
  if (auto it = fields.find("limit"); it != fields.end()) limit = it->get<std::int64_t>();
  const std::int64_t offset = fields.value("offset", std::int64_t{0});
  auto task = answered(store::session_messages(state.store, std::move(id), limit, offset));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  co_return json_text_response(200, std::get<std::string>(std::move(outcome)));
}

// Works in two steps: the store gives the file path and byte range of the message, then the range
// is read from that file. Both the lookup and the read can end in 404, with different texts.
asio::awaitable<HttpResponse> get_message_content(const AppState& state, HttpRequest,
                                                  PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto seq_read = read_path_i64(params, "seq");
  if (auto* refusal = std::get_if<HttpResponse>(&seq_read)) co_return std::move(*refusal);
  const std::int64_t seq = std::get<std::int64_t>(seq_read);
  constexpr std::string_view kMessageNotFound = "Message not found";

  auto find = answered(store::message_location(state.store, std::move(id), seq));
  auto outcome = co_await std::move(find);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& found = std::get<std::optional<db::MessageLocation>>(outcome);
  // A lookup that threw has already been answered above; here it succeeded but found no such
  // message.
  if (!found) co_return error_response(404, kMessageNotFound);
  db::MessageLocation location = std::move(*found);

  // The file read blocks, so it runs on the blocking pool and not on the thread driving this
  // coroutine. The job holds its own copy of the location and refers to nothing in this frame.
  auto read = [location] { return read_content_range(location); };
  ContentRange range = co_await runtime::run_blocking(std::move(read));
  switch (range.kind) {
    // Reached for a negative stored length, but only once the file has opened and the offset is
    // not negative; otherwise those failures come first and answer 404.
    case ContentRange::Kind::NoResult:
      co_return error_response(500, "Task panicked");
    // Covers open errors, short files and invalid UTF-8 alike. For example, offset 90 with length
    // 20 in a file of 100 bytes fails, since only 10 bytes remain.
    case ContentRange::Kind::Failed:
      co_return error_response(404, "Failed to read file: " + range.text);
    case ContentRange::Kind::Text:
      break;
  }
  co_return json_response(200, content_body(range.text));
}

// Checks the path before the body, so a request with both wrong gets the path's refusal. The
// answer lists role and sequence number for each stored entry, without the message content.
asio::awaitable<HttpResponse> append_session_messages(const AppState& state, HttpRequest request,
                                                      PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto body_read = read_json_body(kAppendMessagesRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  db::AppendMessagesInput input = append_input_of(std::get<json>(body_read));

  // `id` is not moved, unlike in the reading routes, because the answer names the session again
  // after the write.
  auto task = answered(store::append_messages(state.store, id, std::move(input)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // The result is nested: the outer variant separates a thrown failure from a finished call, the
  // inner one a miss from a real write. They must be unpacked in this order, as std::get throws on
  // the wrong alternative.
  auto& appended = std::get<store::SessionWrite<db::AppendMessagesResult>>(outcome);
  if (auto* miss = std::get_if<store::SessionWriteMiss>(&appended)) co_return miss_response(*miss);
  const auto& result = std::get<db::AppendMessagesResult>(appended);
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

// Follows the same path as append_session_messages(): id, body, store, then failure, miss and
// result in turn. Creating and updating both answer 200, and `action` tells them apart.
asio::awaitable<HttpResponse> update_agent_summary(const AppState& state, HttpRequest request,
                                                   PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto body_read = read_json_body(kUpdateAgentSummaryRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  db::AgentSummaryInput input = agent_summary_input_of(std::get<json>(body_read));

  auto task = answered(store::update_agent_summary(state.store, id, std::move(input)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& stored = std::get<store::SessionWrite<db::AgentSummaryResult>>(outcome);
  if (auto* miss = std::get_if<store::SessionWriteMiss>(&stored)) co_return miss_response(*miss);
  const auto& result = std::get<db::AgentSummaryResult>(stored);
  json body = json::object();
  body["action"] = result.created ? "created" : "updated";
  body["id"] = result.id;
  // Both branches are made json so that the conditional has one type. Without a sequence number
  // the key stays in the answer as null.
  body["sequence_num"] = result.sequence_num ? json(*result.sequence_num) : json(nullptr);
  body["session_id"] = id;
  co_return json_response(200, body);
}

}  // namespace ormelk::api
