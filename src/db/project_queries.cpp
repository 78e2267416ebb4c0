/*
 * Runs the reads and writes of the projects table as prepared statements and gives back JSON or a
 * count of changed rows. Both row SELECTs list the same columns in the same order because
 * project_row reads them by position; a new column must go into both and into that function. Each
 * statement lives inside a sqlite_guarded callback, so it is finalized before the call returns. No
 * transaction is opened here, so a caller that needs several calls to act as one must hold its
 * own.
 */
#include "db/project_queries.hpp"

#include "base/error.hpp"
#include "db/binding.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {

using nlohmann::json;

namespace {

constexpr const char* kProjectsPage =
    "SELECT id, name, folder_path, description, repo_url, language, framework,\n"
    "  auto_sync, longest_streak, created_at, updated_at\n"
    "  FROM projects\n"
    "  ORDER BY updated_at DESC\n"
    "  LIMIT ? OFFSET ?";

constexpr const char* kProjectsCount = "SELECT COUNT(*) FROM projects";

constexpr const char* kProjectDetail =
    "SELECT id, name, folder_path, description, repo_url, language, framework,\n"
    "  auto_sync, longest_streak, created_at, updated_at\n"
    "  FROM projects WHERE id = ?";

// The conflict target covers folder_path alone and needs a unique index on it to prepare. A clash
// on another unique column still throws instead of giving 0.
constexpr const char* kInsertProject =
    "INSERT INTO projects (id, name, folder_path, description, repo_url, language, framework, "
    "created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (folder_path) DO NOTHING";

// A NULL parameter keeps the column's value, so one statement serves every
// combination of given fields.
constexpr const char* kUpdateProject =
    "UPDATE projects SET updated_at = ?1, "
    "name = COALESCE(?2, name), "
    "description = COALESCE(?3, description), "
    "repo_url = COALESCE(?4, repo_url), "
    "language = COALESCE(?5, language), "
    "framework = COALESCE(?6, framework) "
    "WHERE id = ?7";

constexpr const char* kDeleteProject = "DELETE FROM projects WHERE id = ?";

json optional_text(const SQLite::Statement& row, int index) {
  auto value = column_optional_text(row, index);
  return value ? json(std::move(*value)) : json(nullptr);
}

}  // namespace

// The first column that does not convert throws, so a caller never receives a half-filled object.
// The statement must already stand on a row.
json project_row(const SQLite::Statement& row) {
  json project = json::object();
  project["id"] = column_text(row, 0);
  project["name"] = column_text(row, 1);
  project["folder_path"] = column_text(row, 2);
  project["description"] = optional_text(row, 3);
  project["repo_url"] = optional_text(row, 4);
  project["language"] = optional_text(row, 5);
  project["framework"] = optional_text(row, 6);
  project["auto_sync"] = column_int64(row, 7) != 0;
  project["longest_streak"] = column_int64(row, 8);
  project["created_at"] = column_text(row, 9);
  project["updated_at"] = column_text(row, 10);
  return project;
}

ProjectsPage load_projects_page(SQLite::Database& connection, std::int64_t limit,
                                std::int64_t offset) {
  return sqlite_guarded([&] {
    ProjectsPage page;
    SQLite::Statement statement(connection, kProjectsPage);
    statement.bind(1, static_cast<std::int64_t>(limit));
    statement.bind(2, static_cast<std::int64_t>(offset));
    // The step is outside the try: only a failed conversion is passed over, while an SQLite error
    // ends the whole page. With limit 20, one unreadable row leaves 19 projects, so a short page
    // does not prove the end of the list.
    while (statement.executeStep()) {
      try {
        page.projects.push_back(project_row(statement));
      } catch (const base::ServiceError&) {
        // A row that does not convert is left out; total still counts it.
      }
    }
    // Counted without limit and offset: 45 rows read with limit 20 and offset 40 give 5 projects
    // and a total of 45.
    page.total = count_projects(connection);
    return page;
  });
}

std::int64_t count_projects(SQLite::Database& connection) {
  return sqlite_guarded([&] {
    SQLite::Statement count(connection, kProjectsCount);
    // COUNT(*) without GROUP BY gives one row even for an empty table, so this is not the path for
    // zero projects. The -1 stands where SQLite's own code would be.
    if (!count.executeStep()) throw base::ServiceError::database("query returned no rows", -1);
    return column_int64(count, 0);
  });
}

std::optional<json> load_project_detail(SQLite::Database& connection, const std::string& id) {
  return sqlite_guarded([&]() -> std::optional<json> {
    SQLite::Statement statement(connection, kProjectDetail);
    statement.bind(1, id);
    // An unknown id is a normal answer and stays apart from a failed statement, which throws.
    if (!statement.executeStep()) return std::nullopt;
    return project_row(statement);
  });
}

std::int64_t insert_project_row(SQLite::Database& connection, const std::string& id,
                                const NewProject& project, const std::string& timestamp) {
  return sqlite_guarded([&]() -> std::int64_t {
    SQLite::Statement statement(connection, kInsertProject);
    statement.bind(1, id);
    statement.bind(2, project.name);
    statement.bind(3, project.folder_path);
    bind_optional(statement, 4, project.description);
    bind_optional(statement, 5, project.repo_url);
    bind_optional(statement, 6, project.language);
    bind_optional(statement, 7, project.framework);
    // Plain ? marks are separate parameters, so the one timestamp is bound twice.
    statement.bind(8, timestamp);
    statement.bind(9, timestamp);
    return statement.exec();
  });
}

std::int64_t update_project_row(SQLite::Database& connection, const std::string& now,
                                const std::string& id, const ProjectChanges& changes) {
  return sqlite_guarded([&]() -> std::int64_t {
    SQLite::Statement statement(connection, kUpdateProject);
    statement.bind(1, now);
    // Because of the COALESCE, an absent field can only mean "keep": this call cannot set a column
    // back to NULL. With all fields absent, updated_at still changes and the row counts as
    // changed.
    bind_optional(statement, 2, changes.name);
    bind_optional(statement, 3, changes.description);
    bind_optional(statement, 4, changes.repo_url);
    bind_optional(statement, 5, changes.language);
    bind_optional(statement, 6, changes.framework);
    statement.bind(7, id);
    return statement.exec();
  });
}

std::int64_t delete_project_row(SQLite::Database& connection, const std::string& id) {
  return sqlite_guarded([&]() -> std::int64_t {
    SQLite::Statement statement(connection, kDeleteProject);
    statement.bind(1, id);
    // SQLite's change count leaves out rows removed by foreign key actions, so a project with 50
    // sessions still gives 1.
    return statement.exec();
  });
}

}  // namespace ormelk::db
