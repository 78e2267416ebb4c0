/*
 * Maps the project routes onto the store's project operations. Each handler reads its input first
 * and returns the refusal if that fails, then awaits one store call wrapped in `answered`, whose
 * outcome is either a ready failure response or the store's result. An empty optional or a false
 * from the store is not a failure of that kind: the handler itself turns it into a 404 or 409. No
 * state is kept between requests, as everything goes through `state.store`.
 */
#include "api/routes/project_routes.hpp"

#include "api/routes/project_analytics_json.hpp"
#include "api/routes/project_requests.hpp"
#include "api/routes/session_common.hpp"
#include "store/projects.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using session_detail::answered;
using session_detail::read_path_utf8;

void register_project_routes(Router& router, const SharedAppState& state) {
  router.api("GET", "/projects", with_state(state, list_projects));
  router.api("POST", "/projects", with_state(state, create_project));
  // The fixed path `/projects/resolve` also fits the `/projects/:id` pattern, and it is registered
  // ahead of it.
  router.api("GET", "/projects/resolve", with_state(state, resolve_project));
  router.api("GET", "/projects/:id", with_state(state, get_project));
  router.api("PATCH", "/projects/:id", with_state(state, update_project));
  router.api("DELETE", "/projects/:id", with_state(state, delete_project));
  router.api("GET", "/projects/:id/analytics", with_state(state, get_project_analytics));
}

namespace {

constexpr std::string_view kProjectNotFound = "Project not found";

// Takes the list by value so that the caller can move a whole page in without copying it. `total`
// is passed on as the store gave it and is not derived from the list.
json page_body(json projects, std::int64_t total) {
  json body = json::object();
  body["projects"] = std::move(projects);
  body["total"] = total;
  return body;
}

}  // namespace

asio::awaitable<HttpResponse> list_projects(const AppState& state, HttpRequest request,
                                            PathParams) {
  auto query = read_query(kListProjectsQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& fields = std::get<json>(query);
  // Without these keys the page is the first 100 projects. Values that were given go to the store
  // as read.
  const std::int64_t limit = fields.value("limit", std::int64_t{100});
  const std::int64_t offset = fields.value("offset", std::int64_t{0});

  auto task = answered(store::list_projects(state.store, limit, offset));
  auto outcome = co_await std::move(task);
  // This check has to come before the std::get that follows, which would throw if the outcome held
  // a response.
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& page = std::get<db::ProjectsPage>(outcome);
  co_return json_response(200, page_body(std::move(page.projects), page.total));
}

asio::awaitable<HttpResponse> create_project(const AppState& state, HttpRequest request,
                                             PathParams) {
  auto body_read = read_json_body(kCreateProjectRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  db::NewProject project = new_project_of(std::get<json>(body_read));

  // Copied before `project` is moved into the store call, because the conflict message below still
  // needs the path.
  const std::string folder_path = project.folder_path;
  auto task = answered(store::create_project(state.store, std::move(project)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& created = std::get<std::optional<json>>(outcome);
  // An empty optional is the store's sign that no project was created because the path is already
  // taken.
  if (!created) co_return error_response(409, "Project already exists for path: " + folder_path);
  co_return json_response(200, *created);
}

// Looks a project up by its path instead of its id. The reader has already refused a query without
// `path`, so `at` finds it.
asio::awaitable<HttpResponse> resolve_project(const AppState& state, HttpRequest request,
                                              PathParams) {
  auto query = read_query(kResolveProjectQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const std::string path = std::get<json>(query).at("path").get<std::string>();

  auto task = answered(store::resolve_project(state.store, path));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& match = std::get<std::optional<json>>(outcome);
  // The path is repeated in the message, which is why it stays in a local and is not moved into
  // the call.
  if (!match) co_return error_response(404, "No project found for path: " + path);
  co_return json_response(200, *match);
}

// The id is not needed after the store call, so it is moved in. An empty result means there is no
// such project.
asio::awaitable<HttpResponse> get_project(const AppState& state, HttpRequest, PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  auto task = answered(store::project_detail(state.store, std::move(id)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& detail = std::get<std::optional<json>>(outcome);
  if (!detail) co_return error_response(404, kProjectNotFound);
  co_return json_response(200, *detail);
}

// Checks the path id before the body, so a request with both wrong is refused for its id.
asio::awaitable<HttpResponse> update_project(const AppState& state, HttpRequest request,
                                             PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto body_read = read_json_body(kUpdateProjectRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  db::ProjectChanges changes = project_changes_of(std::get<json>(body_read));

  // The id is passed without a move because the answer below repeats it; the changes are not used
  // again and are moved.
  auto task = answered(store::update_project(state.store, id, std::move(changes)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // The store gives back the new update time, or nothing when no project has this id. The answer
  // holds only the id and that time, not the whole project.
  auto& stamp = std::get<std::optional<std::string>>(outcome);
  if (!stamp) co_return error_response(404, kProjectNotFound);
  json out = json::object();
  out["id"] = id;
  out["updated_at"] = std::move(*stamp);
  co_return json_response(200, out);
}

asio::awaitable<HttpResponse> delete_project(const AppState& state, HttpRequest,
                                             PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  auto task = answered(store::delete_project(state.store, std::move(id)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // Here the result is a plain bool: false means nothing was deleted and gives a 404, while true
  // gives a 204 without a body.
  if (!std::get<bool>(outcome)) co_return error_response(404, kProjectNotFound);
  co_return empty_response(204);
}

// The store's result is not an optional, so this handler has no 404 branch of its own: whatever
// analytics come back are written out with a 200.
asio::awaitable<HttpResponse> get_project_analytics(const AppState& state, HttpRequest,
                                                    PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  auto task = answered(store::project_analytics(state.store, std::move(id)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  co_return json_response(200, write_project_analytics(std::get<db::ProjectAnalytics>(outcome)));
}

}  // namespace ormelk::api
