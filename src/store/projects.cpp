/*
 * Answers each project operation by asking in_memory() first: a non-null pointer means the
 * in-memory store serves the answer at once, without suspending the coroutine. Otherwise a job
 * lambda is built that takes its arguments by value, passed to run_db_read_blocking for reads or
 * run_db_blocking for writes, and awaited. Write jobs give a row count, and a count of 0 becomes
 * none or false for the caller. Ids and time stamps are made here, ahead of the job, so that the
 * stored row and the answer agree.
 */
#include "store/projects.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <utility>

#include "base/time.hpp"
#include "db/blocking.hpp"
#include "db/project_lookup.hpp"
#include "store/paging.hpp"
#include "store/views.hpp"

namespace ormelk::store {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A json object keeps its keys sorted, so the members come out as folder_path, id, name whatever
// the order of these assignments.
json match_json(std::string id, std::string name, std::string folder_path) {
  json out = json::object();
  out["folder_path"] = std::move(folder_path);
  out["id"] = std::move(id);
  out["name"] = std::move(name);
  return out;
}

// Each call has its own generator, so concurrent requests share no generator state and need no
// lock.
std::string new_project_id() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

asio::awaitable<db::ProjectsPage> list_projects(SharedSessionStore store, std::int64_t limit,
                                                std::int64_t offset) {
  // The pointer leads into the variant held by `store`; the by-value parameter keeps that store
  // alive for the whole coroutine.
  if (const auto* memory = store->in_memory()) {
    auto all = (*memory)->list_ephemeral_projects();
    db::ProjectsPage page;
    // The total counts all projects and has to be read before `all` is moved into cut_page below.
    page.total = static_cast<std::int64_t>(all.size());
    if (limit != 0) {
      // With 5 projects, offset 3 and limit 10, cut_page skips 3 and takes the 2 that are left,
      // while total stays 5. A negative offset turns into a huge unsigned skip and gives an empty
      // page.
      for (const auto& project : cut_page(std::move(all), offset, limit)) {
        page.projects.push_back(ephemeral_project_json(project));
      }
    }
    co_return page;
  }
  auto job = [limit, offset](SQLite::Database& c) {
    return db::load_projects_page(c, limit, offset);
  };
  // The variant has two alternatives, so a null in_memory() means database() is non-null here. The
  // first star reaches the shared_ptr, the second the Database itself.
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<std::optional<json>> create_project(SharedSessionStore store,
                                                    db::NewProject project) {
  if (const auto* memory = store->in_memory()) {
    const std::string id =
        (*memory)->get_or_create_ephemeral_project(project.folder_path, project.name);
    // The view is read back by id, because the folder may already have had a project whose name
    // and created_at differ from the request.
    if (auto stored = (*memory)->get_ephemeral_project(id)) {
      co_return ephemeral_project_json(*stored);
    }
    // Removed between the two calls: answer with what the client sent.
    co_return ephemeral_project_json(
        {id, std::move(project.name), std::move(project.folder_path), std::string()});
  }
  const std::string id = new_project_id();
  const std::string timestamp = base::now_rfc3339();
  // The project is copied into the job, not moved, since its name and folder path are still needed
  // for the view after the wait.
  auto job = [id, project, timestamp](SQLite::Database& c) {
    return db::insert_project_row(c, id, project, timestamp);
  };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  const std::int64_t inserted = co_await std::move(task);
  // No row inserted means the folder already has a project; the id made above is then dropped.
  if (inserted == 0) co_return std::nullopt;
  co_return ephemeral_project_json(
      {id, std::move(project.name), std::move(project.folder_path), timestamp});
}

asio::awaitable<std::optional<json>> resolve_project(SharedSessionStore store, std::string path) {
  if (const auto* memory = store->in_memory()) {
    auto found = (*memory)->find_ephemeral_project_by_path(path);
    if (!found) co_return std::nullopt;
    co_return match_json(std::move(found->id), std::move(found->name),
                         std::move(found->folder_path));
  }
  // A read: it runs on the reader, so writes never wait for it.
  auto job = [path](SQLite::Database& c) { return db::find_project_by_path(c, path); };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  std::optional<db::ProjectMatch> match = co_await std::move(task);
  if (!match) co_return std::nullopt;
  // Both stores end in match_json, so the route sees one shape whichever of them answered.
  co_return match_json(std::move(match->id), std::move(match->name), std::move(match->folder_path));
}

asio::awaitable<std::optional<json>> project_detail(SharedSessionStore store, std::string id) {
  if (const auto* memory = store->in_memory()) {
    auto project = (*memory)->get_ephemeral_project(id);
    if (!project) co_return std::nullopt;
    co_return ephemeral_project_json(*project);
  }
  auto job = [id](SQLite::Database& c) { return db::load_project_detail(c, id); };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<std::optional<std::string>> update_project(SharedSessionStore store, std::string id,
                                                           db::ProjectChanges changes) {
  if (const auto* memory = store->in_memory()) {
    // Of the changes, the name alone is handed on. The stamp is taken after the update and goes to
    // the caller, not to the store.
    if (!(*memory)->update_ephemeral_project(id, std::move(changes.name))) co_return std::nullopt;
    co_return base::now_rfc3339();
  }
  // One stamp serves both the row and the answer; a second clock reading after the wait could
  // differ from what was stored.
  const std::string now = base::now_rfc3339();
  auto job = [now, id, changes](SQLite::Database& c) {
    return db::update_project_row(c, now, id, changes);
  };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  const std::int64_t changed = co_await std::move(task);
  if (changed == 0) co_return std::nullopt;
  co_return now;
}

asio::awaitable<bool> delete_project(SharedSessionStore store, std::string id) {
  if (const auto* memory = store->in_memory()) co_return (*memory)->delete_ephemeral_project(id);
  auto job = [id](SQLite::Database& c) { return db::delete_project_row(c, id); };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  const std::int64_t deleted = co_await std::move(task);
  co_return deleted != 0;
}

asio::awaitable<db::ProjectAnalytics> project_analytics(SharedSessionStore store, std::string id) {
  // The id is not looked up in memory, so a known and an unknown project get the same record.
  if (store->in_memory()) co_return db::ProjectAnalytics{};
  auto job = [id](SQLite::Database& c) { return db::compute_project_analytics(c, id); };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

}  // namespace ormelk::store
