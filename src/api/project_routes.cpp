/*
 * Answers the project endpoints: listing, creating, looking up by path or id, changing, deleting
 * and analytics. A handler first reads its path, query or body; a reader that refuses hands back a
 * ready HttpResponse, which is returned as it is. The in-memory store is used when state.ephemeral
 * is set, otherwise the database, and a 500 is given when there is neither; analytics differs in
 * looking at the database alone. Database work is packed into a job that owns copies of its
 * inputs, and is awaited on the read or the write path. Except in resolve_project, the job is
 * wrapped by catching(), so its outcome is either a result or an HttpResponse to send.
 */
#include "api/project_routes.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/project_analytics_json.hpp"
#include "api/project_requests.hpp"
#include "api/session_common.hpp"
#include "base/time.hpp"
#include "db/blocking.hpp"
#include "db/project_lookup.hpp"
#include "db/project_queries.hpp"
#include "db/project_queries_analytics.hpp"
#include "ephemeral/store.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using session_detail::catching;
using session_detail::kNoStorage;
using session_detail::read_path_utf8;

void register_project_routes(Router& router) {
  router.api("GET", "/projects", list_projects);
  router.api("POST", "/projects", create_project);
  // This path also has the shape of /projects/:id, so the literal route has to win for a lookup by
  // path; otherwise get_project would be asked for the id "resolve".
  router.api("GET", "/projects/resolve", resolve_project);
  router.api("GET", "/projects/:id", get_project);
  router.api("PATCH", "/projects/:id", update_project);
  router.api("DELETE", "/projects/:id", delete_project);
  router.api("GET", "/projects/:id/analytics", get_project_analytics);
}

namespace {

// Shared by the handlers that take an id, so the 404 text is the same in both storage modes.
constexpr std::string_view kProjectNotFound = "Project not found";

// The four-member form of an in-memory project.
json ephemeral_project_json(const ephemeral::EphemeralProject& project) {
  json out = json::object();
  out["created_at"] = project.created_at;
  out["folder_path"] = project.folder_path;
  out["id"] = project.id;
  out["name"] = project.name;
  return out;
}

// `total` is passed separately because it cannot be derived from `projects`, which may be one page
// of a longer list.
json page_body(json projects, std::int64_t total) {
  json body = json::object();
  body["projects"] = std::move(projects);
  body["total"] = total;
  return body;
}

// Skip `offset`, take at most `limit`, both read as unsigned counts.
std::vector<ephemeral::EphemeralProject> cut_page(std::vector<ephemeral::EphemeralProject> all,
                                                  std::int64_t offset, std::int64_t limit) {
  // A negative value turns into a huge count here: an offset of -1 lies past any list and gives an
  // empty page, and a limit of -1 takes everything that is left.
  const auto skip = static_cast<std::uint64_t>(offset);
  const auto take = static_cast<std::uint64_t>(limit);
  std::vector<ephemeral::EphemeralProject> page;
  // Must come before the subtraction below, which would wrap for an offset past the end. It also
  // covers an empty list.
  if (skip >= all.size()) return page;
  const std::uint64_t left = all.size() - skip;
  // Compares with what is left instead of adding skip and take, a sum that could wrap. With 5
  // projects, offset 3 and limit 10, left is 2 and so count is 2.
  const std::uint64_t count = take < left ? take : left;
  auto first = all.begin() + static_cast<std::ptrdiff_t>(skip);
  // `all` belongs to this function, so the chosen projects are moved out of it rather than copied.
  page.assign(std::make_move_iterator(first),
              std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
  return page;
}

// The resolve answer, used for both storage modes. It has no created_at, unlike the form the other
// project answers use.
json match_json(std::string id, std::string name, std::string folder_path) {
  json out = json::object();
  out["folder_path"] = std::move(folder_path);
  out["id"] = std::move(id);
  out["name"] = std::move(name);
  return out;
}

// The update answer: the id and the time, without the changed fields.
json stamped_json(const std::string& id, std::string updated_at) {
  json out = json::object();
  out["id"] = id;
  out["updated_at"] = std::move(updated_at);
  return out;
}

// The generator is local to the call, so concurrent requests share no generator state.
std::string new_project_id() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

asio::awaitable<HttpResponse> list_projects(AppState state, HttpRequest request, PathParams) {
  auto query = read_query(kListProjectsQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& fields = std::get<json>(query);
  // The typed defaults decide what value() returns, so both numbers come out as 64-bit integers.
  // They apply when the client left the field out.
  const std::int64_t limit = fields.value("limit", std::int64_t{100});
  const std::int64_t offset = fields.value("offset", std::int64_t{0});

  if (state.ephemeral) {
    auto all = state.ephemeral->list_ephemeral_projects();
    // Counted before the list is moved into cut_page, which leaves nothing dependable to count.
    // The total therefore covers all projects, not the page.
    const auto total = static_cast<std::int64_t>(all.size());
    json projects = json::array();
    // A limit of 0 skips the cutting and answers an empty array along with the real total.
    if (limit != 0) {
      for (const auto& project : cut_page(std::move(all), offset, limit)) {
        projects.push_back(ephemeral_project_json(project));
      }
    }
    co_return json_response(200, page_body(std::move(projects), total));
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  // Captured by value, so the job does not depend on this coroutine's variables.
  auto job = catching(
      [limit, offset](SQLite::Database& c) { return db::load_projects_page(c, limit, offset); });
  auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& page = std::get<db::ProjectsPage>(outcome);
  co_return json_response(200, page_body(std::move(page.projects), page.total));
}

asio::awaitable<HttpResponse> create_project(AppState state, HttpRequest request, PathParams) {
  auto body_read = read_json_body(kCreateProjectRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  db::NewProject project = new_project_of(std::get<json>(body_read));

  if (state.ephemeral) {
    // The store may hand back the id of a project it already has, so what it holds can differ from
    // what the client sent.
    const std::string id =
        state.ephemeral->get_or_create_ephemeral_project(project.folder_path, project.name);
    // Read back so that the answer shows the stored name and created_at. If the project is gone by
    // now, created_at is answered as an empty string.
    if (auto stored = state.ephemeral->get_ephemeral_project(id)) {
      co_return json_response(200, ephemeral_project_json(*stored));
    }
    // Removed between the two calls: answer with what the client sent.
    co_return json_response(
        200, ephemeral_project_json(
                 {id, std::move(project.name), std::move(project.folder_path), std::string()}));
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  // The id and the time are made before the job, so the row and the answer carry the same values
  // and nothing needs to be read back after the insert.
  const std::string id = new_project_id();
  const std::string timestamp = base::now_rfc3339();
  // `project` is copied into the job, since its name and folder path are moved into the answer
  // further down.
  auto job = catching([id, project, timestamp](SQLite::Database& c) {
    return db::insert_project_row(c, id, project, timestamp);
  });
  auto outcome = co_await db::run_db_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  co_return json_response(200, ephemeral_project_json({id, std::move(project.name),
                                                       std::move(project.folder_path), timestamp}));
}

asio::awaitable<HttpResponse> resolve_project(AppState state, HttpRequest request, PathParams) {
  auto query = read_query(kResolveProjectQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  // at() throws when the member is missing, so this relies on kResolveProjectQuery requiring
  // "path".
  const std::string path = std::get<json>(query).at("path").get<std::string>();
  const std::string not_found = "No project found for path: " + path;

  if (state.ephemeral) {
    auto found = state.ephemeral->find_ephemeral_project_by_path(path);
    if (!found) co_return error_response(404, not_found);
    co_return json_response(200, match_json(std::move(found->id), std::move(found->name),
                                            std::move(found->folder_path)));
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  // A read: it runs on the reader, so writes never wait for it.
  auto job = [path](SQLite::Database& c) { return db::find_project_by_path(c, path); };
  // Declared outside the try block because the checks after it choose the answer from them.
  db::ProjectLookup lookup;
  std::optional<std::string> job_failure;
  // This job is not wrapped by catching(), so an exception from it arrives here and has to be
  // turned into a 500 by hand.
  try {
    lookup = co_await db::run_db_read_blocking(*state.db, std::move(job));
  } catch (const std::exception& error) {
    // The text is copied, as the exception object does not outlive the handler.
    job_failure = error.what();
  }
  // The order matters: after an exception `lookup` is still default-made, and an error reported
  // inside it must not pass for a missing project. Only a lookup free of both can give the 404.
  if (job_failure) co_return error_response(500, *job_failure);
  if (lookup.error) co_return error_response(500, *lookup.error);
  if (!lookup.match) co_return error_response(404, not_found);
  co_return json_response(200,
                          match_json(std::move(lookup.match->id), std::move(lookup.match->name),
                                     std::move(lookup.match->folder_path)));
}

asio::awaitable<HttpResponse> get_project(AppState state, HttpRequest, PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  if (state.ephemeral) {
    auto project = state.ephemeral->get_ephemeral_project(id);
    if (!project) co_return error_response(404, kProjectNotFound);
    co_return json_response(200, ephemeral_project_json(*project));
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  auto job = catching([id](SQLite::Database& c) { return db::load_project_detail(c, id); });
  auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // Two layers: the variant tells a failed job from a finished one, and the optional tells a
  // missing project from a found one.
  auto& detail = std::get<std::optional<json>>(outcome);
  if (!detail) co_return error_response(404, kProjectNotFound);
  co_return json_response(200, *detail);
}

asio::awaitable<HttpResponse> update_project(AppState state, HttpRequest request,
                                             PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  // Read after the id, so a request with a bad id is refused without its body being looked at.
  auto body_read = read_json_body(kUpdateProjectRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body_read)) co_return std::move(*refusal);
  db::ProjectChanges changes = project_changes_of(std::get<json>(body_read));

  if (state.ephemeral) {
    // Of the changes, only the name is handed to the in-memory store.
    if (!state.ephemeral->update_ephemeral_project(id, std::move(changes.name))) {
      co_return error_response(404, kProjectNotFound);
    }
    // This time is taken for the answer; the store was not given it.
    co_return json_response(200, stamped_json(id, base::now_rfc3339()));
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  // One reading of the clock serves both the row and the answer, so the client sees the very time
  // passed to the update.
  const std::string now = base::now_rfc3339();
  auto job = catching([now, id, changes](SQLite::Database& c) {
    return db::update_project_row(c, now, id, changes);
  });
  auto outcome = co_await db::run_db_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // The job gives a count, and 0 is taken as no project with this id.
  if (std::get<std::int64_t>(outcome) == 0) co_return error_response(404, kProjectNotFound);
  co_return json_response(200, stamped_json(id, now));
}

asio::awaitable<HttpResponse> delete_project(AppState state, HttpRequest, PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  if (state.ephemeral) {
    if (!state.ephemeral->delete_ephemeral_project(id)) {
      co_return error_response(404, kProjectNotFound);
    }
    co_return empty_response(204);
  }
  if (!state.db) co_return error_response(500, kNoStorage);

  auto job = catching([id](SQLite::Database& c) { return db::delete_project_row(c, id); });
  auto outcome = co_await db::run_db_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // A delete that removed nothing is answered 404, not 204, as in the in-memory branch.
  if (std::get<std::int64_t>(outcome) == 0) co_return error_response(404, kProjectNotFound);
  co_return empty_response(204);
}

// There is no 404 of its own here: the id is handed to the computation, and whatever record comes
// back is answered with 200.
asio::awaitable<HttpResponse> get_project_analytics(AppState state, HttpRequest,
                                                    PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  // Without the database there are no figures: the all-zero record.
  if (!state.db) co_return json_response(200, write_project_analytics(db::ProjectAnalytics{}));

  auto job = catching([id](SQLite::Database& c) { return db::compute_project_analytics(c, id); });
  auto outcome = co_await db::run_db_read_blocking(*state.db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  co_return json_response(200, write_project_analytics(std::get<db::ProjectAnalytics>(outcome)));
}

}  // namespace ormelk::api
