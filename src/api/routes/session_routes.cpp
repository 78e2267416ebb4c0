/*
 * Maps the session and marker URLs to their handlers and implements the handlers that work on
 * sessions themselves. A handler first reads its path, query or body, and any part that cannot be
 * read is answered at once with the reader's refusal. It then awaits a store call wrapped by
 * `answered`, which yields either a ready failure response or the store's value. What remains is
 * to turn that value into a reply, with an empty or false result meaning that the session does not
 * exist.
 */
#include "api/routes/session_routes.hpp"

#include "api/routes/session_common.hpp"
#include "api/routes/session_requests.hpp"
#include "store/sessions.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace session_detail;

// Binds each handler to the shared state. The placeholder names matter: handlers fetch their
// values by the same name, as in read_path_utf8(params, "id").
void register_session_routes(Router& router, const SharedAppState& state) {
  router.api("GET", "/sessions", with_state(state, list_sessions));
  // This path also fits /sessions/:id with "limit" as the id. Keep it registered ahead of that
  // pattern, so that a router taking the first match picks this one.
  router.api("GET", "/sessions/limit", with_state(state, get_session_limit));
  router.api("GET", "/sessions/:id", with_state(state, get_session));
  router.api("PATCH", "/sessions/:id", with_state(state, update_session));
  router.api("DELETE", "/sessions/:id", with_state(state, delete_session));
  router.api("GET", "/sessions/:id/messages", with_state(state, list_session_messages));
  router.api("GET", "/sessions/:id/messages/:seq/content", with_state(state, get_message_content));
  router.api("POST", "/sessions/:id/messages/append", with_state(state, append_session_messages));
  router.api("POST", "/sessions/:id/agent-summary", with_state(state, update_agent_summary));
  router.api("GET", "/sessions/:id/bytes", with_state(state, get_session_bytes));
  router.api("GET", "/sessions/:id/search", with_state(state, search_session_messages));
  router.api("GET", "/sessions/:id/markers", with_state(state, list_session_markers));
  // A marker is addressed by its own id, without its session, and that id is read as an integer
  // while session ids are text.
  router.api("DELETE", "/markers/:id", with_state(state, delete_marker));
}

// Answers with the JSON text the store has already built, without parsing it again.
asio::awaitable<HttpResponse> list_sessions(const AppState& state, HttpRequest request,
                                            PathParams) {
  auto query = read_query(kListSessionsQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& fields = std::get<json>(query);
  // Stays empty when the query names no project, which the store can tell apart from an empty
  // project id.
  std::optional<std::string> project_id;
  if (auto it = fields.find("project_id"); it != fields.end()) project_id = it->get<std::string>();
  // Absent values get their defaults here: ?offset=100 alone gives limit 50, offset 100 and
  // include_hidden false.
  const std::int64_t limit = fields.value("limit", std::int64_t{50});
  const std::int64_t offset = fields.value("offset", std::int64_t{0});
  const bool include_hidden = fields.value("include_hidden", false);

  auto task = answered(
      store::list_sessions(state.store, std::move(project_id), limit, offset, include_hidden));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  co_return json_text_response(200, std::get<std::string>(std::move(outcome)));
}

asio::awaitable<HttpResponse> get_session_limit(const AppState& state, HttpRequest, PathParams) {
  auto task = answered(store::session_limit(state.store));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // An ordered_json keeps its keys in the order they were inserted, so the reply shows the store's
  // order and not a sorted one.
  co_return json_response(200, std::get<ordered_json>(outcome));
}

asio::awaitable<HttpResponse> get_session(const AppState& state, HttpRequest, PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  auto task = answered(store::session_detail(state.store, std::move(id)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // An empty optional is a successful lookup without a result and gives the 404; store failures
  // have already returned above.
  auto& detail = std::get<std::optional<std::string>>(outcome);
  if (!detail) co_return error_response(404, kSessionNotFound);
  co_return json_text_response(200, std::move(*detail));
}

// Answers with the id and the new update time only, not with the whole session.
asio::awaitable<HttpResponse> update_session(const AppState& state, HttpRequest request,
                                             PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto body_read = read_json_body(kUpdateSessionRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  const json& body = std::get<json>(body_read);
  // Optionals keep "not given" apart from a real value: {"is_hidden": false} passes an empty title
  // and an is_hidden that is present and false.
  std::optional<std::string> title;
  std::optional<bool> is_hidden;
  if (auto it = body.find("title"); it != body.end()) title = it->get<std::string>();
  if (auto it = body.find("is_hidden"); it != body.end()) is_hidden = it->get<bool>();

  // Unlike in the other handlers the id is not moved into the call, because the reply below still
  // needs it.
  auto task = answered(store::update_session(state.store, id, std::move(title), is_hidden));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // The store's time stamp doubles as the sign of success: without one there was no session to
  // update.
  auto& stamp = std::get<std::optional<std::string>>(outcome);
  if (!stamp) co_return error_response(404, kSessionNotFound);
  json out = json::object();
  out["id"] = id;
  out["updated_at"] = std::move(*stamp);
  co_return json_response(200, out);
}

asio::awaitable<HttpResponse> delete_session(const AppState& state, HttpRequest,
                                             PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  auto task = answered(store::delete_session(state.store, std::move(id)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // False means that there was no such session, so a deletion that removes nothing answers 404 and
  // not 204.
  if (!std::get<bool>(outcome)) co_return error_response(404, kSessionNotFound);
  co_return empty_response(204);
}

}  // namespace ormelk::api
