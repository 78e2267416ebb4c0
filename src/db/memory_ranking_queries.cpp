/*
 * Loads the memory states that ranking works on, writes back changed states and sums up a
 * project's memories. The two reading functions return a variant holding either the result or a
 * message text, while update_memory_state throws. Stepping and converting sit in separate try
 * blocks, so one unreadable row is skipped without ending the loop. They differ on a failed step:
 * read_memory_states keeps what it has, memory_ranking_stats reports an error.
 */
#include "db/memory_ranking_queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <memory>

#include "base/error.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {

// The column order is the one read_state_row uses by position; change both together.
constexpr const char* kReadStates =
    "SELECT id, state, confidence, is_validated, access_count, extracted_at, last_accessed_at "
    "FROM memories WHERE project_id = ? AND state != 'removed' "
    "ORDER BY extracted_at DESC LIMIT ?";
// Only a memory still in the state ranking read is changed: a memory set to
// another state meanwhile (removed by a user, say) keeps it.
constexpr const char* kUpdateState = "UPDATE memories SET state = ? WHERE id = ? AND state = ?";
constexpr const char* kStateCounts =
    "SELECT state, COUNT(*) FROM memories WHERE project_id = ? GROUP BY state";
constexpr const char* kAverageConfidence =
    "SELECT AVG(confidence) FROM memories WHERE project_id = ? AND state != 'removed'";

// Builds the ServiceError without throwing it, only to take its detail text for the returned
// messages.
std::string sqlite_text(const SQLite::Exception& error) { return database_error(error).detail(); }

StoredMemoryState read_state_row(const SQLite::Statement& row) {
  return StoredMemoryState{column_int64(row, 0),        column_text(row, 1),  column_real(row, 2),
                           column_int64(row, 3) != 0,   column_int64(row, 4), column_text(row, 5),
                           column_optional_text(row, 6)};
}

}  // namespace

// Preparing and binding have separate try blocks because each failure gets its own message prefix;
// the pointer is declared outside so that the statement survives the first block.
std::variant<std::vector<StoredMemoryState>, std::string> read_memory_states(
    SQLite::Database& connection, const std::string& project_id, std::int64_t limit) {
  std::unique_ptr<SQLite::Statement> statement;
  try {
    statement = std::make_unique<SQLite::Statement>(connection, kReadStates);
  } catch (const SQLite::Exception& error) {
    return "Failed to prepare query: " + sqlite_text(error);
  }
  try {
    statement->bind(1, project_id);
    statement->bind(2, limit);
  } catch (const SQLite::Exception& error) {
    return "Failed to query memories: " + sqlite_text(error);
  }
  std::vector<StoredMemoryState> rows;
  while (true) {
    try {
      if (!statement->executeStep()) break;
    } catch (const SQLite::Exception&) {
      // The rows read so far are returned as a normal result, so a caller cannot tell a shortened
      // list from a complete one.
      break;
    }
    try {
      rows.push_back(read_state_row(*statement));
    } catch (const base::ServiceError&) {
    }
  }
  return rows;
}

bool update_memory_state(SQLite::Database& connection, std::int64_t id, const std::string& to,
                         const std::string& from) {
  try {
    SQLite::Statement statement(connection, kUpdateState);
    statement.bind(1, to);
    statement.bind(2, id);
    statement.bind(3, from);
    // False means that either the id does not exist or its state is no longer `from`. If `to`
    // equals `from`, a match still gives true, since SQLite counts the matched row as changed.
    return statement.exec() > 0;
  } catch (const SQLite::Exception& error) {
    throw database_error(error);
  }
}

std::variant<nlohmann::json, std::string> memory_ranking_stats(SQLite::Database& connection,
                                                               const std::string& project_id) {
  std::unique_ptr<SQLite::Statement> counts;
  try {
    counts = std::make_unique<SQLite::Statement>(connection, kStateCounts);
    counts->bind(1, project_id);
  } catch (const SQLite::Exception& error) {
    return "Failed to get counts: " + sqlite_text(error);
  }
  nlohmann::json state_counts = nlohmann::json::object();
  while (true) {
    // A statement prepared over a table that another connection has since
    // dropped or renamed fails only here: that is no project without
    // memories.
    try {
      if (!counts->executeStep()) break;
    } catch (const SQLite::Exception& error) {
      return "Failed to get counts: " + sqlite_text(error);
    }
    try {
      // GROUP BY gives one row per state, so no key is set twice. A state without memories has no
      // key rather than a 0.
      state_counts[column_text(*counts, 0)] = column_int64(*counts, 1);
    } catch (const base::ServiceError&) {
    }
  }
  // The average is optional to the result: on an error it stays 0.0 and the counts are still
  // returned. Over no rows AVG yields a row holding NULL, so a successful step does not prove that
  // there is a number.
  double average = 0.0;
  try {
    SQLite::Statement statement(connection, kAverageConfidence);
    statement.bind(1, project_id);
    if (statement.executeStep()) average = column_real(statement, 0);
  } catch (const SQLite::Exception&) {
  } catch (const base::ServiceError&) {
  }
  // nlohmann::json sorts its keys, so avg_confidence comes out first whatever the order of these
  // assignments.
  nlohmann::json out = nlohmann::json::object();
  out["project_id"] = project_id;
  out["state_counts"] = std::move(state_counts);
  out["avg_confidence"] = average;
  return out;
}

}  // namespace ormelk::db
