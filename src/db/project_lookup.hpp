// Looking a project up by a folder path or by a client's loose project
// value. Nothing here writes, logs or knows about the in-memory store.
#pragma once

#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace ormelk::db {

// A stored project as the path look-up finds it.
struct ProjectMatch {
  std::string id;
  std::string name;
  std::string folder_path;

  friend bool operator==(const ProjectMatch&, const ProjectMatch&) = default;
};

// Finds the project of a folder path on a connection the caller holds.
// Trailing "/" are dropped from `path`; then, first hit wins: (1) the folder
// exactly; (2) when the profile folder is known and valid UTF-8, the folder
// "{profile}/.claude/projects/{path with every / as -}", then the same folder
// as the coding tool names it (every character but an ASCII letter or digit
// as "-", one per UTF-16 code unit: /home/u/my_app gives -home-u-my-app);
// (3) the longest stored folder that is a literal, ASCII-case-insensitive
// prefix of the path ending at a separator ("/" or "\") or at the path's end;
// an empty stored folder never matches here. At most four runs of two
// statements whatever the path's length; the prefix step reads each stored
// folder once and keeps no copies of the path's prefixes. Throws ServiceError
// (Database) whose detail() is "Failed to query project: {}" or "Failed to
// query project by prefix: {}" with SQLite's text.
std::optional<ProjectMatch> find_project_by_path(SQLite::Database& connection,
                                                 std::string_view path);

// The same, locking `connection` itself for the whole look-up (the caller
// must not hold it).
std::optional<ProjectMatch> find_project_by_path(SharedConnection& connection,
                                                 std::string_view path);

// The project a client's `project_id` value names, on a connection the
// caller holds: the value itself when it has the shape of an id (36 bytes,
// "-" at the 9th and 14th) and such a project exists, else the project whose
// folder ends in "/" + value (ASCII letters without case; "%", "_" and "\"
// in the value are literal). None when nothing matches or the found id is
// not text. Throws ServiceError (Database) when a statement fails.
std::optional<std::string> resolve_project_id(SQLite::Database& connection, std::string_view value);

// Whether a project with exactly this id exists. Throws ServiceError
// (Database) when the statement fails.
bool project_exists(SQLite::Database& connection, std::string_view id);

}  // namespace ormelk::db
