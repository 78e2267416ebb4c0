/*
 * Turns a folder path into a project or an error answer: the overload taking a shared connection
 * locks it, then delegates to the one that works on a held connection.
 */
#include "context/project_resolution.hpp"

#include "base/error.hpp"

namespace ormelk::context {

std::variant<db::ProjectMatch, ErrorAnswer> resolve_project_for_request(
    db::SharedConnection& connection, std::string_view path) {
  db::ConnectionGuard guard = connection.lock();
  return resolve_project_for_request(guard.connection(), path);
}

std::variant<db::ProjectMatch, ErrorAnswer> resolve_project_for_request(
    SQLite::Database& connection, std::string_view path) {
  // A ServiceError becomes the 500 answer; other exception types pass to the caller.
  try {
    if (auto found = db::find_project_by_path(connection, path)) return std::move(*found);
  } catch (const base::ServiceError& error) {
    return ErrorAnswer{500, "Database error: " + base::failure_text(error)};
  }
  return ErrorAnswer{404, "No project found for path: " + std::string(path)};
}

}  // namespace ormelk::context
