// The statements of marker detection: loading a session's transcript path
// and messages, and replacing the session's markers with a new set.
//
// Both run on a connection the caller holds (inside a run_db_blocking job)
// and throw ServiceError (Database) whose detail() is the failed step's text
// followed by SQLite's (or the column reader's) own.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace ormelk::db {

// Where the session's transcript is (archived_file_path when set, else
// file_path) and its messages in ascending sequence_num; none is an empty
// list. Failures: "Session not found: {}" (a missing row gives
// "Query returned no rows"), "Failed to prepare query: {}",
// "Failed to query messages: {}", "Failed to collect messages: {}" (a row
// that does not convert, such as a sequence_num beyond 32 signed bits).
struct MarkerSessionRows {
  std::string transcript_path;
  std::vector<model::MarkerMessage> messages;
};
MarkerSessionRows load_marker_session(SQLite::Database& connection, const std::string& session_id);

// A marker to store; marker_type is its stored text ("breakthrough", ...).
struct NewMarkerRow {
  std::string marker_type;
  std::int32_t event_index = 0;
  std::string label;
  std::string description;  // stored as given, "" included (never NULL)
};

// Deletes the session's markers and inserts `markers` in order, all in one
// BEGIN IMMEDIATE transaction, every row with the same created_at; yields
// the number inserted. On any failure nothing changes. Failures:
// "Failed to begin transaction: {}", "Failed to delete old markers: {}",
// "Failed to insert marker: {}", "Failed to commit markers: {}".
std::uint64_t replace_session_markers(SQLite::Database& connection, const std::string& session_id,
                                      const std::vector<NewMarkerRow>& markers);

}  // namespace ormelk::db
