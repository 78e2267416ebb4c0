/*
 * Computes a project's memory statistics and walks the tag texts of its memories.
 * project_memory_stats runs five statements through three small helpers and gathers their results
 * in one ordered object. The helpers do not translate SQLite errors themselves; they rely on being
 * called inside its sqlite_guarded block. The statements repeat the same join and state condition,
 * which must stay alike for the numbers to describe the same set of memories.
 */
#include "db/memory_stats_queries.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {

using nlohmann::ordered_json;

// The inner join finds the project through the session, so a memory without a matching sessions
// row is not counted.
constexpr const char* kTotal =
    "SELECT COUNT(*) FROM memories m\n"
    "                     JOIN sessions s ON m.session_id = s.id\n"
    "                     WHERE s.project_id = ? AND m.state != 'removed'";
// Types with equal counts come in no fixed order, as there is no second sort key.
constexpr const char* kByType =
    "SELECT m.memory_type, COUNT(*) as count FROM memories m\n"
    "                 JOIN sessions s ON m.session_id = s.id\n"
    "                 WHERE s.project_id = ? AND m.state != 'removed'\n"
    "                 GROUP BY m.memory_type\n"
    "                 ORDER BY count DESC";
constexpr const char* kValidated =
    "SELECT COUNT(*) FROM memories m\n"
    "                     JOIN sessions s ON m.session_id = s.id\n"
    "                     WHERE s.project_id = ? AND m.state != 'removed' AND m.is_validated = 1";
constexpr const char* kAverage =
    "SELECT AVG(m.confidence) FROM memories m\n"
    "                     JOIN sessions s ON m.session_id = s.id\n"
    "                     WHERE s.project_id = ? AND m.state != 'removed'";
// Counts each session once: five memories spread over two sessions give 2.
constexpr const char* kSessions =
    "SELECT COUNT(DISTINCT m.session_id) FROM memories m\n"
    "                     JOIN sessions s ON m.session_id = s.id\n"
    "                     WHERE s.project_id = ? AND m.state != 'removed'";
// Compares the stored text exactly, so an empty array written with a space inside still gets
// through.
constexpr const char* kTags =
    "SELECT m.tags FROM memories m\n"
    "                 JOIN sessions s ON m.session_id = s.id\n"
    "                 WHERE s.project_id = ? AND m.state != 'removed' AND m.tags IS NOT NULL "
    "AND m.tags != '' AND m.tags != '[]'";

// Serves any statement that yields one integer and takes the project id as its only parameter.
std::int64_t count(SQLite::Database& connection, const char* sql, const std::string& project_id) {
  SQLite::Statement statement(connection, sql);
  statement.bindNoCopy(1, project_id);
  if (!statement.executeStep()) return 0;
  return column_int64(statement, 0);
}

ordered_json by_type(SQLite::Database& connection, const std::string& project_id) {
  SQLite::Statement statement(connection, kByType);
  statement.bindNoCopy(1, project_id);
  ordered_json out = ordered_json::array();
  while (statement.executeStep()) {
    // Only the reading of a row is forgiven; a failed step is outside this try and ends the whole
    // statistics. The entry is appended once both fields are read, so a skipped row leaves nothing
    // behind.
    try {
      ordered_json entry = ordered_json::object();
      entry["memory_type"] = column_text(statement, 0);
      entry["count"] = column_int64(statement, 1);
      out.push_back(std::move(entry));
    } catch (const base::ServiceError&) {
      // a row that does not read is left out
    }
  }
  return out;
}

double average(SQLite::Database& connection, const std::string& project_id) {
  SQLite::Statement statement(connection, kAverage);
  statement.bindNoCopy(1, project_id);
  if (!statement.executeStep()) return 0.0;
  // AVG over no rows is a row holding NULL, which reads as an empty optional and becomes 0.0.
  return column_optional_real(statement, 0).value_or(0.0);
}

}  // namespace

ordered_json project_memory_stats(SQLite::Database& connection, const std::string& project_id) {
  return sqlite_guarded([&] {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    ordered_json out = ordered_json::object();
    out["total_count"] = count(connection, kTotal, project_id);
    out["by_type"] = by_type(connection, project_id);
    out["validated_count"] = count(connection, kValidated, project_id);
    out["avg_confidence"] = average(connection, project_id);
    out["sessions_with_memories"] = count(connection, kSessions, project_id);
    return out;
  });
}

void for_each_project_memory_tags(SQLite::Database& connection, const std::string& project_id,
                                  const std::function<void(std::string_view tags)>& visit) {
  sqlite_guarded([&] {
    SQLite::Statement statement(connection, kTags);
    statement.bindNoCopy(1, project_id);
    while (statement.executeStep()) {
      std::optional<std::string> tags;
      try {
        tags = column_optional_text(statement, 0);
      } catch (const base::ServiceError&) {
        continue;
      }
      // Called outside the try, so a ServiceError from the visitor is not mistaken for an
      // unreadable row. The view points into the local `tags` and is valid only during the call.
      if (tags) visit(*tags);
    }
  });
}

}  // namespace ormelk::db
