/*
 * Loads what marker detection reads and stores what it yields. Loading finds the transcript path
 * first, so a missing session fails before its messages are queried, and then collects the
 * messages in order. Storing deletes the old markers and inserts the new ones within one
 * transaction. Each step has its own try block, so that fail_step can put that step's text before
 * the cause.
 */
#include "db/marker_queries.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <optional>

#include "base/error.hpp"
#include "base/time.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {

constexpr const char* kSessionPaths =
    "SELECT file_path, archived_file_path FROM sessions WHERE id = ?1";
constexpr const char* kMessages =
    "SELECT sequence_num, role, content_preview, has_error, tool_type,\n"
    "                    byte_offset, byte_length, timestamp\n"
    "             FROM session_messages\n"
    "             WHERE session_id = ?1\n"
    "             ORDER BY sequence_num ASC";
constexpr const char* kDeleteMarkers = "DELETE FROM session_markers WHERE session_id = ?1";
constexpr const char* kInsertMarker =
    "INSERT INTO session_markers (session_id, event_index, marker_type, label, description, "
    "created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

std::string transcript_path(SQLite::Database& connection, const std::string& session_id) {
  try {
    SQLite::Statement statement(connection, kSessionPaths);
    statement.bind(1, session_id);
    if (!statement.executeStep()) {
      // Thrown inside the try on purpose: the catch below gives it the same "Session not found"
      // prefix as a failing query.
      throw base::ServiceError::database("Query returned no rows", -1);
    }
    std::string file_path = column_text(statement, 0);
    std::optional<std::string> archived = column_optional_text(statement, 1);
    return archived ? std::move(*archived) : std::move(file_path);
  } catch (const std::exception& error) {
    fail_step("Session not found", error);
  }
}

// Reads by position, so the indexes must follow the column order of kMessages. An exception from
// any column ends the whole load; no row is skipped, unlike in the maintenance queries.
model::MarkerMessage marker_transcript_row(const SQLite::Statement& row) {
  model::MarkerMessage m;
  m.sequence_num = column_integer<std::int32_t>(row, 0);
  m.role = column_text(row, 1);
  m.content_preview = column_optional_text(row, 2);
  m.has_error = column_int64(row, 3) != 0;
  m.tool_type = column_optional_text(row, 4);
  m.byte_offset = column_int64(row, 5);
  m.byte_length = column_int64(row, 6);
  m.timestamp = column_text(row, 7);
  return m;
}

}  // namespace

MarkerSessionRows load_marker_session(SQLite::Database& connection, const std::string& session_id) {
  MarkerSessionRows out{transcript_path(connection, session_id), {}};
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(connection, kMessages);
  } catch (const std::exception& error) {
    fail_step("Failed to prepare query", error);
  }
  // The first step belongs to the query and later ones to the collecting, which decides the text a
  // failure gets. With two messages, the first step runs here and the loop makes two more, the
  // last of which finds no row. With none, the loop body never runs.
  bool has_row = false;
  try {
    statement->bind(1, session_id);
    has_row = statement->executeStep();
  } catch (const std::exception& error) {
    fail_step("Failed to query messages", error);
  }
  try {
    while (has_row) {
      out.messages.push_back(marker_transcript_row(*statement));
      has_row = statement->executeStep();
    }
  } catch (const std::exception& error) {
    fail_step("Failed to collect messages", error);
  }
  return out;
}

std::uint64_t replace_session_markers(SQLite::Database& connection, const std::string& session_id,
                                      const std::vector<NewMarkerRow>& markers) {
  // Declared outside the try blocks so that it spans all the steps. If one of them throws before
  // the commit, its destructor rolls back and the old markers remain. IMMEDIATE takes the write
  // lock at the start, so a competing writer shows up here, before the delete.
  std::optional<SQLite::Transaction> transaction;
  try {
    transaction.emplace(connection, SQLite::TransactionBehavior::IMMEDIATE);
  } catch (const std::exception& error) {
    fail_step("Failed to begin transaction", error);
  }
  try {
    SQLite::Statement remove(connection, kDeleteMarkers);
    remove.bind(1, session_id);
    remove.exec();
  } catch (const std::exception& error) {
    fail_step("Failed to delete old markers", error);
  }
  const std::string created_at = base::now_rfc3339();
  std::uint64_t inserted = 0;
  try {
    SQLite::Statement insert(connection, kInsertMarker);
    for (const auto& marker : markers) {
      insert.bind(1, session_id);
      insert.bind(2, marker.event_index);
      insert.bind(3, marker.marker_type);
      insert.bind(4, marker.label);
      insert.bind(5, marker.description);
      insert.bind(6, created_at);
      insert.exec();
      // Without the reset, SQLite would refuse the bindings of the next marker. All six parameters
      // are bound again each time, so nothing carries over from the marker before.
      insert.reset();
      ++inserted;
    }
  } catch (const std::exception& error) {
    fail_step("Failed to insert marker", error);
  }
  try {
    transaction->commit();
  } catch (const std::exception& error) {
    fail_step("Failed to commit markers", error);
  }
  return inserted;
}

}  // namespace ormelk::db
