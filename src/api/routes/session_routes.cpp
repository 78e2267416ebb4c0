#include "api/routes/session_routes.hpp"

#include <limits>

#include "api/routes/session_common.hpp"
#include "api/routes/session_requests.hpp"
#include "base/time.hpp"
#include "db/blocking.hpp"
#include "db/session_queries.hpp"
#include "ephemeral/store.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace session_detail;

void register_session_routes(Router& router) {
  router.api("GET", "/sessions", list_sessions);
  router.api("GET", "/sessions/limit", get_session_limit);
  router.api("GET", "/sessions/:id", get_session);
  router.api("PATCH", "/sessions/:id", update_session);
  router.api("DELETE", "/sessions/:id", delete_session);
  router.api("GET", "/sessions/:id/messages", list_session_messages);
  router.api("GET", "/sessions/:id/messages/:seq/content", get_message_content);
  router.api("POST", "/sessions/:id/messages/append", append_session_messages);
  router.api("POST", "/sessions/:id/agent-summary", update_agent_summary);
  router.api("GET", "/sessions/:id/bytes", get_session_bytes);
  router.api("GET", "/sessions/:id/search", search_session_messages);
  router.api("GET", "/sessions/:id/markers", list_session_markers);
  router.api("DELETE", "/markers/:id", delete_marker);
}

namespace {

json page_body(json sessions, std::int64_t total) {
  json body = json::object();
  body["sessions"] = std::move(sessions);
  body["total"] = total;
  return body;
}

// Skip `offset`, take at most `limit`, both read as unsigned counts.
template <class T>
std::vector<T> cut_page(std::vector<T> all, std::int64_t offset, std::int64_t limit) {
  const auto skip = static_cast<std::uint64_t>(offset);
  const auto take = static_cast<std::uint64_t>(limit);
  std::vector<T> page;
  if (skip >= all.size()) return page;
  const std::uint64_t left = all.size() - skip;
  const std::uint64_t count = take < left ? take : left;
  auto first = all.begin() + static_cast<std::ptrdiff_t>(skip);
  page.assign(std::make_move_iterator(first),
              std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
  return page;
}

}  // namespace

asio::awaitable<HttpResponse> list_sessions(AppState state, HttpRequest request, PathParams) {
  auto query = read_query(kListSessionsQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& fields = std::get<json>(query);
  std::optional<std::string> project_id;
  if (auto it = fields.find("project_id"); it != fields.end()) project_id = it->get<std::string>();
  const std::int64_t limit = fields.value("limit", std::int64_t{50});
  const std::int64_t offset = fields.value("offset", std::int64_t{0});
  const bool include_hidden = fields.value("include_hidden", false);

  if (state.ephemeral) {
    auto matching = state.ephemeral->list_ephemeral_sessions(project_id, include_hidden);
    const auto total = static_cast<std::int64_t>(matching.size());
    json sessions = json::array();
    for (const auto& session : cut_page(std::move(matching), offset, limit)) {
      sessions.push_back(ephemeral_session_json(session));
    }
    co_return json_response(200, page_body(std::move(sessions), total));
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  auto job = catching([project_id, limit, offset, include_hidden](SQLite::Database& c) {
    return db::load_sessions_page(c, project_id, limit, offset, include_hidden);
  });
  auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& page = std::get<db::SessionsPage>(outcome);
  co_return json_response(200, page_body(std::move(page.sessions), page.total));
}

asio::awaitable<HttpResponse> get_session_limit(AppState state, HttpRequest, PathParams) {
  if (!state.db) {
    json body = json::object();
    body["current_sessions"] =
        state.ephemeral ? static_cast<std::uint64_t>(state.ephemeral->count_ephemeral_sessions())
                        : std::uint64_t{0};
    body["is_limited"] = false;
    body["max_sessions"] = nullptr;
    body["storage"] = "ephemeral";
    co_return json_response(200, body);
  }
  auto job = catching([](SQLite::Database& c) { return db::count_sessions(c); });
  auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  ordered_json body = ordered_json::object();
  body["count"] = std::get<std::int64_t>(outcome);
  body["limit"] = -1;
  body["remaining"] = -1;
  body["at_limit"] = false;
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> get_session(AppState state, HttpRequest, PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  if (state.ephemeral) {
    auto session = state.ephemeral->get_ephemeral_session(id);
    if (!session) co_return error_response(404, kSessionNotFound);
    co_return json_response(200, ephemeral_session_json(*session));
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  auto job = catching([id](SQLite::Database& c) { return db::load_session_detail(c, id); });
  auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& detail = std::get<std::optional<json>>(outcome);
  if (!detail) co_return error_response(404, kSessionNotFound);
  co_return json_response(200, *detail);
}

asio::awaitable<HttpResponse> update_session(AppState state, HttpRequest request,
                                             PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto body_read = read_json_body(kUpdateSessionRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  const json& body = std::get<json>(body_read);
  std::optional<std::string> title;
  std::optional<bool> is_hidden;
  if (auto it = body.find("title"); it != body.end()) title = it->get<std::string>();
  if (auto it = body.find("is_hidden"); it != body.end()) is_hidden = it->get<bool>();

  auto answer = [&id](std::string updated_at) {
    json out = json::object();
    out["id"] = id;
    out["updated_at"] = std::move(updated_at);
    return json_response(200, out);
  };

  if (state.ephemeral) {
    if (!state.ephemeral->update_ephemeral_session(id, title, is_hidden)) {
      co_return error_response(404, kSessionNotFound);
    }
    co_return answer(base::now_rfc3339());
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  std::string stamp = base::now_rfc3339();
  auto job = catching([stamp, id, title, is_hidden](SQLite::Database& c) {
    return db::update_session_row(c, stamp, id, title, is_hidden);
  });
  auto outcome = co_await db::run_db_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  if (std::get<std::int64_t>(outcome) == 0) co_return error_response(404, kSessionNotFound);
  co_return answer(stamp);
}

asio::awaitable<HttpResponse> delete_session(AppState state, HttpRequest, PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  if (state.ephemeral) {
    if (!state.ephemeral->delete_ephemeral_session(id)) {
      co_return error_response(404, kSessionNotFound);
    }
    co_return empty_response(204);
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  auto job = catching([id](SQLite::Database& c) { return db::delete_session_row(c, id); });
  auto outcome = co_await db::run_db_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  if (std::get<std::int64_t>(outcome) == 0) co_return error_response(404, kSessionNotFound);
  co_return empty_response(204);
}

}  // namespace ormelk::api
