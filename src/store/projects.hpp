// The project operations of the routes, each answered by whichever store is
// open; reads give the JSON views the routes answer with. The in-memory
// store keeps no usage figures: its analytics are the all-zero record.
//
// Every operation throws ServiceError; a database failure is SQLite's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "db/project_queries.hpp"
#include "db/project_queries_analytics.hpp"
#include "store/store.hpp"

namespace ormelk::store {

// A page of projects with the number of all projects: greatest updated_at
// first (database), by name (in memory; a limit of 0 gives none).
boost::asio::awaitable<db::ProjectsPage> list_projects(SharedSessionStore store, std::int64_t limit,
                                                       std::int64_t offset);

// Creates the project and gives its four-member view (id, name, folder_path,
// created_at). In memory a folder that has a project gives that project; in
// the database it gives none and nothing is changed.
boost::asio::awaitable<std::optional<nlohmann::json>> create_project(SharedSessionStore store,
                                                                     db::NewProject project);

// The project of a folder path (see find_project_by_path; in memory the
// folder exactly) as {folder_path, id, name}, or none.
boost::asio::awaitable<std::optional<nlohmann::json>> resolve_project(SharedSessionStore store,
                                                                      std::string path);

// The project's view, or none.
boost::asio::awaitable<std::optional<nlohmann::json>> project_detail(SharedSessionStore store,
                                                                     std::string id);

// Sets the given fields (in memory only the name is kept); gives the
// update's time stamp, or none when there is no such project.
boost::asio::awaitable<std::optional<std::string>> update_project(SharedSessionStore store,
                                                                  std::string id,
                                                                  db::ProjectChanges changes);

// Removes the project with everything hanging on it; false when there is
// none.
boost::asio::awaitable<bool> delete_project(SharedSessionStore store, std::string id);

boost::asio::awaitable<db::ProjectAnalytics> project_analytics(SharedSessionStore store,
                                                               std::string id);

}  // namespace ormelk::store
