/*
 * Runs the maintenance statements on the caller's connection and turns SQLite exceptions into
 * message strings, returned as the second alternative of a variant or as an optional.
 * read_cleanup_rows is the shared reader: the clean-up rows and the memories without a vector
 * differ only in the SQL they pass to it. list_project_ids follows the same step-and-skip pattern
 * without parameters. The checkpoint alone lets its exceptions out.
 */
#include "db/maintenance_queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <memory>

#include "base/error.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {

constexpr const char* kProjectIds = "SELECT id FROM projects";
constexpr const char* kCleanupMemories =
    "SELECT id, title, content FROM memories\n"
    "             WHERE project_id = ? AND state != 'removed'\n"
    "             ORDER BY extracted_at ASC\n"
    "             LIMIT ?";
constexpr const char* kRetireMemory = "UPDATE memories SET state = 'removed' WHERE id = ?";
// The join leaves me.memory_id NULL for a memory without a vector row, and the IS NULL test keeps
// just those. LIMIT counts after that filter, so a limit of 10 gives up to 10 memories that need a
// vector, not 10 examined ones.
constexpr const char* kMissingEmbeddings =
    "SELECT m.id, m.title, m.content FROM memories m\n"
    "             LEFT JOIN memory_embeddings me ON m.id = me.memory_id\n"
    "             WHERE m.project_id = ? AND m.state != 'removed' AND me.memory_id IS NULL\n"
    "             LIMIT ?";

std::string sqlite_text(const SQLite::Exception& error) { return database_error(error).detail(); }

}  // namespace

std::variant<std::vector<CleanupRow>, std::string> read_cleanup_rows(
    SQLite::Database& connection, const char* sql, const std::string& project_id,
    std::int64_t limit, std::string_view query_failure) {
  // Held by pointer so that it can be built inside its own try, with its own failure text, and
  // still live on for the binding and the steps.
  std::unique_ptr<SQLite::Statement> statement;
  try {
    statement = std::make_unique<SQLite::Statement>(connection, sql);
  } catch (const SQLite::Exception& error) {
    return "Failed to prepare query: " + sqlite_text(error);
  }
  try {
    statement->bind(1, project_id);
    statement->bind(2, limit);
  } catch (const SQLite::Exception& error) {
    return std::string(query_failure) + sqlite_text(error);
  }
  std::vector<CleanupRow> rows;
  while (true) {
    try {
      if (!statement->executeStep()) break;
    } catch (const SQLite::Exception& error) {
      // A failure on the first step is the query's own failure.
      if (rows.empty()) return std::string(query_failure) + sqlite_text(error);
      // At least one row was kept, so the failure is dropped and the caller gets a partial list:
      // three good rows and a failure on the fourth step give three rows. The test above counts
      // kept rows, not steps, so a failure after nothing but skipped rows is returned as an error.
      break;
    }
    try {
      rows.push_back(
          {column_int64(*statement, 0), column_text(*statement, 1), column_text(*statement, 2)});
    } catch (const base::ServiceError&) {
    }
  }
  return rows;
}

std::variant<std::vector<std::string>, std::string> list_project_ids(SQLite::Database& connection) {
  std::unique_ptr<SQLite::Statement> statement;
  try {
    statement = std::make_unique<SQLite::Statement>(connection, kProjectIds);
  } catch (const SQLite::Exception& error) {
    return sqlite_text(error);
  }
  std::vector<std::string> ids;
  while (true) {
    try {
      if (!statement->executeStep()) break;
    } catch (const SQLite::Exception& error) {
      if (ids.empty()) return sqlite_text(error);
      break;
    }
    try {
      ids.push_back(column_text(*statement, 0));
    } catch (const base::ServiceError&) {
    }
  }
  return ids;
}

std::variant<std::vector<CleanupRow>, std::string> read_memory_cleanup_rows(
    SQLite::Database& connection, const std::string& project_id, std::int64_t limit) {
  return read_cleanup_rows(connection, kCleanupMemories, project_id, limit,
                           "Failed to query memories: ");
}

std::optional<std::string> retire_duplicate_memories(SQLite::Database& connection,
                                                     const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::nullopt;
  std::unique_ptr<SQLite::Statement> statement;
  for (const std::int64_t id : ids) {
    try {
      // Prepared at the first id and reused after that: for ids 4 and 9 it is prepared for 4 and
      // reset for 9. The reset must come before bind, as SQLite refuses new bindings on a
      // statement that has been stepped. An id that matches no row updates nothing and counts as
      // success.
      if (!statement) {
        statement = std::make_unique<SQLite::Statement>(connection, kRetireMemory);
      } else {
        statement->reset();
      }
      statement->bind(1, id);
      statement->exec();
    } catch (const SQLite::Exception& error) {
      return "Failed to remove duplicate " + std::to_string(id) + ": " + sqlite_text(error);
    }
  }
  return std::nullopt;
}

std::variant<std::vector<MemoryToEmbed>, std::string> read_project_memories_without_embeddings(
    SQLite::Database& connection, const std::string& project_id, std::int64_t limit) {
  auto read = read_cleanup_rows(connection, kMissingEmbeddings, project_id, limit,
                                "Failed to query memories: ");
  if (auto* error = std::get_if<std::string>(&read)) return std::move(*error);
  std::vector<MemoryToEmbed> rows;
  for (auto& row : std::get<std::vector<CleanupRow>>(read)) {
    rows.push_back({row.id, std::move(row.first), std::move(row.second)});
  }
  return rows;
}

void passive_wal_checkpoint(SQLite::Database& connection) {
  SQLite::Statement checkpoint(connection, "PRAGMA wal_checkpoint(PASSIVE)");
  checkpoint.executeStep();
}

}  // namespace ormelk::db
