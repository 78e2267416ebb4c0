#include "db/project_lookup.hpp"

#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"
#include "db/columns.hpp"
#include "platform/known_folders.hpp"

namespace ormelk::db {
namespace {

constexpr const char* kExactFolder =
    "SELECT id, name, folder_path FROM projects WHERE folder_path = ?";
// One candidate prefix of the path; an exact-case match is preferred over a
// folder that differs only in ASCII case.
constexpr const char* kFolderWithoutCase =
    "SELECT id, name, folder_path FROM projects WHERE folder_path = ?1 COLLATE NOCASE "
    "ORDER BY (folder_path = ?1) DESC, folder_path LIMIT 1";
constexpr const char* kProjectExists = "SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?)";
// A plain comparison of the folder's end, not a LIKE pattern: a value of any
// length compares (a pattern has a length limit) and nothing in it is a
// wildcard. NOCASE folds ASCII letters as LIKE does.
constexpr const char* kFolderEndsWith =
    "SELECT id FROM projects WHERE substr(folder_path, -length(?1)) = ?1 COLLATE NOCASE";

bool is_separator(char c) { return c == '/' || c == '\\'; }

ProjectMatch match_row(const SQLite::Statement& statement) {
  return ProjectMatch{column_text(statement, 0), column_text(statement, 1),
                      column_text(statement, 2)};
}

// Runs a prepared one-parameter look-up with `value`; the first row or none.
std::optional<ProjectMatch> first_match(SQLite::Statement& statement, const std::string& value) {
  statement.reset();
  statement.clearBindings();
  statement.bind(1, value);
  if (!statement.executeStep()) return std::nullopt;
  return match_row(statement);
}

// Every prefix of `path` that ends at a separator (with and without it) or at
// the path's end, longest first, never empty.
std::vector<std::string> separator_prefixes(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  out.emplace_back(path);
  for (std::size_t i = path.size(); i-- > 0;) {
    if (!is_separator(path[i])) continue;
    if (i + 1 < path.size()) out.emplace_back(path.substr(0, i + 1));
    if (i > 0) out.emplace_back(path.substr(0, i));
  }
  return out;
}

std::string failure_text(const char* prefix, const std::exception& error) {
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    return fmt::format("{}{}", prefix, service->detail());
  }
  return fmt::format("{}{}", prefix, error.what());
}

}  // namespace

ProjectLookup find_project_by_path(SharedConnection& connection, std::string_view path) {
  ConnectionGuard guard = connection.lock();
  SQLite::Database& db = guard.connection();

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string trimmed(path);

  ProjectLookup outcome;
  try {
    SQLite::Statement exact(db, kExactFolder);
    if (auto found = first_match(exact, trimmed)) {
      outcome.match = std::move(found);
      return outcome;
    }
    if (auto profile = platform::profile_folder()) {
      const std::string& raw = profile->native();
      if (base::is_valid_utf8(raw)) {
        std::string encoded = trimmed;
        for (char& c : encoded) {
          if (c == '/') c = '-';
        }
        if (auto found = first_match(exact, fmt::format("{}/.claude/projects/{}", raw, encoded))) {
          outcome.match = std::move(found);
          return outcome;
        }
      }
    }
  } catch (const std::exception& error) {
    outcome.error = failure_text("Failed to query project: ", error);
    return outcome;
  }

  try {
    SQLite::Statement prefix(db, kFolderWithoutCase);
    for (const std::string& candidate : separator_prefixes(trimmed)) {
      if (auto found = first_match(prefix, candidate)) {
        outcome.match = std::move(found);
        return outcome;
      }
    }
  } catch (const std::exception& error) {
    outcome.error = failure_text("Failed to query project by prefix: ", error);
  }
  return outcome;
}

bool project_exists(SQLite::Database& connection, std::string_view id) {
  try {
    SQLite::Statement statement(connection, kProjectExists);
    statement.bind(1, std::string(id));
    if (!statement.executeStep()) return false;
    return column_int64(statement, 0) != 0;
  } catch (const SQLite::Exception& error) {
    throw database_error(error);
  }
}

std::optional<std::string> resolve_project_id(SQLite::Database& connection,
                                              std::string_view value) {
  if (value.size() == 36 && value[8] == '-' && value[13] == '-' &&
      project_exists(connection, value)) {
    return std::string(value);
  }
  try {
    SQLite::Statement statement(connection, kFolderEndsWith);
    statement.bind(1, "/" + std::string(value));
    if (!statement.executeStep()) return std::nullopt;
    try {
      return column_text(statement, 0);
    } catch (const base::ServiceError&) {
      return std::nullopt;  // an id that is not text names no project
    }
  } catch (const SQLite::Exception& error) {
    throw database_error(error);
  }
}

}  // namespace ormelk::db
