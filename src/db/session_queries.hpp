// The statements behind the session routes: sessions, their messages,
// markers, appended messages and agent summaries.
//
// Every function runs on a connection the caller holds (inside a
// run_db_blocking / run_db_read_blocking job) and throws ServiceError
// (Database, with SQLite's own text as detail(), for markers with the step
// before it) when a statement cannot be prepared, bound or stepped. Rows of a list that cannot be
// converted are left out; a single-row read reports them as the same ServiceError. Row values come
// back as JSON objects built member by member (keys in byte order); the session and message views
// are written as that JSON's compact text straight from the row. Text that is not valid UTF-8
// never gets into them.
#pragma once

#include <SQLiteCpp/Database.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "model/records.hpp"

namespace ormelk::db {

class Connection;  // db/connection.hpp

// ---- sessions ----

// Writes one page of sessions, newest created_at first, as a JSON array to
// `out` and gives the number of sessions that match. A given `project_id` is
// resolved with resolve_project_id; when it names no project the page is
// empty with total 0. Hidden sessions only with `include_hidden`. After a
// throw `out` holds part of the page.
std::int64_t write_sessions_page(Connection& connection, base::JsonWriter& out,
                                 std::optional<std::string> project_id, std::int64_t limit,
                                 std::int64_t offset, bool include_hidden);

// Writes the twelve-member object of one sessions row (columns in the order
// of the page statement). Throws ServiceError when a column does not
// convert, with part of the object written (see write_text_column).
void write_session_summary_row(base::JsonWriter& out, const SQLite::Statement& row);

// The session's object as JSON text, or none when no row has this id.
std::optional<std::string> load_session_detail(SQLite::Database& connection, const std::string& id);

std::int64_t count_sessions(SQLite::Database& connection);

// Stamps indexed_at and sets the given fields (a title also sets
// title_edited = 1). Gives the number of changed rows.
std::int64_t update_session_row(SQLite::Database& connection, const std::string& timestamp,
                                const std::string& id, const std::optional<std::string>& title,
                                std::optional<bool> is_hidden);

// Deletes the session; the schema's cascades take everything hanging on it.
// Gives the number of deleted sessions rows.
std::int64_t delete_session_row(SQLite::Database& connection, const std::string& id);

// The transcript path of a session, or none.
std::optional<std::string> load_session_file_path(SQLite::Database& connection,
                                                  const std::string& id);

// ---- messages ----

// Writes a page of a session's message views, ascending sequence_num, as a
// JSON array to `out` (`session_id` of each view is `id`) and gives the
// session's number of messages. After a throw `out` holds part of the page.
std::int64_t write_session_messages_page(Connection& connection, base::JsonWriter& out,
                                         const std::string& id, std::int64_t limit,
                                         std::int64_t offset);

// Where a message's record lies in the transcript.
struct MessageLocation {
  std::string file_path;
  std::int64_t byte_offset = 0;
  std::int64_t byte_length = 0;
};

// None when the session has no message with that number (or no row in
// sessions). Throws ServiceError when a location column does not convert.
std::optional<MessageLocation> load_message_location(SQLite::Database& connection,
                                                     const std::string& id, std::int64_t seq);

// The session's messages matching the full-text expression `q`, best bm25
// first, at most `limit` (negative: all). An expression that the full-text
// engine refuses gives an empty list.
nlohmann::json query_session_fts(SQLite::Database& connection, const std::string& q,
                                 const std::string& id, std::int64_t limit);

// ---- markers ----

// The session's markers, ascending event_index. A failure's detail() is
// "Failed to prepare query: {}", "Failed to query markers: {}" or
// "Failed to collect markers: {}" with SQLite's text.
nlohmann::json load_session_markers(SQLite::Database& connection, const std::string& id);

// True when the marker was deleted, false when no marker has this id. A
// failure's detail() is "Failed to delete marker: {}".
bool delete_marker_row(SQLite::Database& connection, std::int64_t id);

// ---- appends ----

// Parsed messages as a client sends them.
struct AppendMessagesInput {
  std::vector<model::MessageRecord> messages;
  std::int64_t new_file_size = 0;
  std::string new_file_modified;
};

struct AppendedEntry {
  std::int64_t sequence_num = 0;
  std::string role;
};

struct AppendMessagesResult {
  std::vector<AppendedEntry> entries;
  std::int64_t total_count = 0;  // message_count after the update; 0 without a row
};

// Numbers the messages after the session's largest sequence_num (1 for a
// session without messages), inserts them, updates file_size, file_modified
// and message_count, and reads the count back, all in one BEGIN IMMEDIATE
// transaction: on any failure nothing is stored. None when no session has
// this id (nothing is stored then).
std::optional<AppendMessagesResult> insert_appended_messages(Connection& connection,
                                                             const std::string& id,
                                                             const AppendMessagesInput& input);

// ---- agent summaries ----

struct AgentSummaryInput {
  std::string agent_file_path;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::optional<std::string> model = std::nullopt;
};

struct AgentSummaryResult {
  bool created = false;  // "created" or "updated"
  std::int64_t id = 0;
  std::optional<std::int64_t> sequence_num;  // only when created
};

// Overwrites the counts and model of the session's agent_summary row for
// this agent path, or appends such a row after the largest sequence_num,
// stamped `timestamp`; one BEGIN IMMEDIATE transaction. None when no
// session has this id (nothing is stored then).
std::optional<AgentSummaryResult> upsert_agent_summary_message(Connection& connection,
                                                               const std::string& id,
                                                               const AgentSummaryInput& input,
                                                               const std::string& timestamp);

}  // namespace ormelk::db
