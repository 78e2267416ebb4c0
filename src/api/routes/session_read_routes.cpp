// Reads over one session besides its messages page: the transcript's raw
// lines, the in-session full-text search and the markers.
#include "api/routes/session_common.hpp"
#include "api/routes/session_files.hpp"
#include "api/routes/session_requests.hpp"
#include "api/routes/session_routes.hpp"
#include "runtime/blocking.hpp"
#include "store/sessions.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using namespace session_detail;

asio::awaitable<HttpResponse> get_session_bytes(const AppState& state, HttpRequest request,
                                                PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto query = read_query(kSessionBytesQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const std::int64_t offset = std::get<json>(query).value("offset", std::int64_t{0});

  auto find = answered(store::session_file_path(state.store, id));
  auto found = co_await std::move(find);
  if (auto* failure = std::get_if<HttpResponse>(&found)) co_return std::move(*failure);
  auto& stored = std::get<std::optional<std::string>>(found);
  if (!stored) co_return error_response(404, kSessionNotFound);
  std::string path = std::move(*stored);

  auto read = [path, offset] { return read_transcript_lines(path, offset); };
  std::optional<TranscriptLines> lines = co_await runtime::run_blocking(std::move(read));
  if (!lines) co_return error_response(500, "Failed to read session file");
  json entries = json::array();
  for (auto& line : lines->lines) {
    json entry = json::object();
    entry["byte_length"] = line.byte_length;
    entry["byte_offset"] = line.byte_offset;
    entry["content"] = std::move(line.content);
    entry["line_number"] = line.line_number;
    entries.push_back(std::move(entry));
  }
  json body = json::object();
  body["file_size"] = lines->file_size;
  body["lines"] = std::move(entries);
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> search_session_messages(const AppState& state, HttpRequest request,
                                                      PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto query = read_query(kSessionSearchQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& fields = std::get<json>(query);

  std::string q = fields.at("q").get<std::string>();
  const std::int64_t limit = fields.value("limit", std::int64_t{50});
  auto task = answered(store::search_session(state.store, std::move(q), std::move(id), limit,
                                             request.watch_client()));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& hits = std::get<store::SearchHits>(outcome);
  json body = json::object();
  body["results"] = std::move(hits.results);
  if (hits.total) body["total"] = *hits.total;
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> list_session_markers(const AppState& state, HttpRequest,
                                                   PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  auto task = answered(store::session_markers(state.store, std::move(id)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  json body = json::object();
  body["markers"] = std::move(std::get<json>(outcome));
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> delete_marker(const AppState& state, HttpRequest, PathParams params) {
  auto id_read = read_path_i64(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  const std::int64_t id = std::get<std::int64_t>(id_read);

  auto task = answered(store::delete_marker(state.store, id));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  switch (std::get<store::MarkerDeletion>(outcome)) {
    case store::MarkerDeletion::Deleted:
      break;
    case store::MarkerDeletion::NoSuchMarker:
      co_return error_response(404, "Marker not found");
    case store::MarkerDeletion::NotKept:
      co_return error_response(404, "Not found");
  }
  co_return empty_response(204);
}

}  // namespace ormelk::api
