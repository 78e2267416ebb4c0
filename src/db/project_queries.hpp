// The statements behind the project routes: one page of projects, one
// project, and its insert, update and delete.
//
// Every function runs on a connection the caller holds (inside a
// run_db_blocking / run_db_read_blocking job) and throws ServiceError
// (Database, SQLite's own text as detail()) when a statement cannot be
// prepared, bound or stepped. A page leaves out rows that do not convert; a
// single-row read reports them as the column reader's ServiceError.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ormelk::db {

struct ProjectsPage {
  nlohmann::json projects = nlohmann::json::array();  // greatest updated_at text first
  std::int64_t total = 0;                             // every projects row
};

// The eleven-member object of one projects row, columns in the order
// id, name, folder_path, description, repo_url, language, framework,
// auto_sync, longest_streak, created_at, updated_at. The four optional texts
// give null for NULL; auto_sync is true for any non-zero INTEGER. Throws
// ServiceError when a column holds another storage class or invalid UTF-8.
nlohmann::json project_row(const SQLite::Statement& row);

// One page ordered by updated_at (as text, greatest first). SQLite's LIMIT
// and OFFSET rules apply: a negative limit has no bound, a negative offset
// counts as 0.
ProjectsPage load_projects_page(SQLite::Database& connection, std::int64_t limit,
                                std::int64_t offset);

// The number of projects rows.
std::int64_t count_projects(SQLite::Database& connection);

// The project with exactly this id, or none.
std::optional<nlohmann::json> load_project_detail(SQLite::Database& connection,
                                                  const std::string& id);

// The values a client gives for a new project.
struct NewProject {
  std::string name;
  std::string folder_path;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> repo_url = std::nullopt;
  std::optional<std::string> language = std::nullopt;
  std::optional<std::string> framework = std::nullopt;
};

// Inserts the row with created_at = updated_at = timestamp (auto_sync and
// longest_streak take their defaults). Gives the number of inserted rows: 0
// when the folder already has a project (nothing is changed then).
std::int64_t insert_project_row(SQLite::Database& connection, const std::string& id,
                                const NewProject& project, const std::string& timestamp);

// The descriptive fields an update may change; none leaves a column as it is.
struct ProjectChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> repo_url;
  std::optional<std::string> language;
  std::optional<std::string> framework;
};

// Stamps updated_at = now and sets the given fields. Gives the number of
// changed rows (0 for an unknown id).
std::int64_t update_project_row(SQLite::Database& connection, const std::string& now,
                                const std::string& id, const ProjectChanges& changes);

// Deletes the project; the schema's cascades remove its sessions, messages,
// memories, skills and their dependants in the same statement (the
// connection must enforce foreign keys). Gives the number of deleted
// projects rows.
std::int64_t delete_project_row(SQLite::Database& connection, const std::string& id);

}  // namespace ormelk::db
