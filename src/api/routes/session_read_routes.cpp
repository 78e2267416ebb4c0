// Reads over one session besides its messages page: the transcript's raw
// lines, the in-session full-text search and the markers.
#include "api/routes/session_common.hpp"
#include "api/routes/session_files.hpp"
#include "api/routes/session_requests.hpp"
#include "api/routes/session_routes.hpp"
#include "db/blocking.hpp"
#include "db/session_queries.hpp"
#include "ephemeral/store.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using namespace session_detail;

asio::awaitable<HttpResponse> get_session_bytes(AppState state, HttpRequest request,
                                                PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto query = read_query(kSessionBytesQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const std::int64_t offset = std::get<json>(query).value("offset", std::int64_t{0});

  std::string path;
  if (state.ephemeral) {
    auto session = state.ephemeral->get_ephemeral_session(id);
    if (!session) co_return error_response(404, kSessionNotFound);
    path = session->file_path;
  } else if (state.db) {
    auto job = catching([id](SQLite::Database& c) { return db::load_session_file_path(c, id); });
    auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
    if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
    auto& found = std::get<std::optional<std::string>>(outcome);
    if (!found) co_return error_response(404, kSessionNotFound);
    path = std::move(*found);
  } else {
    co_return error_response(500, kNoStorage);
  }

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

asio::awaitable<HttpResponse> search_session_messages(AppState state, HttpRequest request,
                                                      PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto query = read_query(kSessionSearchQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& fields = std::get<json>(query);

  if (!state.db) {
    json body = json::object();
    body["results"] = json::array();
    body["total"] = 0;
    co_return json_response(200, body);
  }
  std::string q = fields.at("q").get<std::string>();
  const std::int64_t limit = fields.value("limit", std::int64_t{50});
  auto job = catching(
      [q, id, limit](SQLite::Database& c) { return db::query_session_fts(c, q, id, limit); });
  auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  json body = json::object();
  body["results"] = std::move(std::get<json>(outcome));
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> list_session_markers(AppState state, HttpRequest, PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  json body = json::object();
  if (!state.db) {
    body["markers"] = json::array();
    co_return json_response(200, body);
  }
  auto job = [id](SQLite::Database& c) { return db::load_session_markers(c, id); };
  db::MarkerList list = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (list.error) co_return error_response(500, *list.error);
  body["markers"] = std::move(list.markers);
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> delete_marker(AppState state, HttpRequest, PathParams params) {
  auto id_read = read_path_i64(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  const std::int64_t id = std::get<std::int64_t>(id_read);
  if (!state.db) co_return error_response(404, "Not found");

  auto job = [id](SQLite::Database& c) { return db::delete_marker_row(c, id); };
  std::optional<std::string> error = co_await db::run_db_blocking(*state.db, std::move(job));
  if (!error) co_return empty_response(204);
  if (error->find("not found") != std::string::npos)
    co_return error_response(404, "Marker not found");
  co_return error_response(500, *error);
}

}  // namespace ormelk::api
