// The statements of a memory extraction: a session's extraction stamp and
// transcript rows, the duplicate look-ups of a candidate, the insert of a
// memory, the stamp after a run, and a memory's embedding vector.
//
// Every function runs on the writer connection the caller holds (inside a
// run_db_blocking job) and throws ServiceError (Database, SQLite's own text
// as detail()) when a statement fails, unless it says otherwise.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ormelk::db {

// What the last extraction of a session recorded.
struct MemoryExtractionStamp {
  std::int64_t message_count = 0;
  std::int64_t extracted_count = 0;  // NULL reads as 0
  std::optional<std::string> extracted_at;
};

// Whether a sessions row has this id.
bool session_exists(SQLite::Database& connection, const std::string& session_id);

// None when the session has no row. Throws also when a column does not
// convert.
std::optional<MemoryExtractionStamp> load_memory_extraction_stamp(SQLite::Database& connection,
                                                                  const std::string& session_id);

// The session's project id; none when the session has no row. Throws also
// when the id is not text.
std::optional<std::string> load_session_project_id(SQLite::Database& connection,
                                                   const std::string& session_id);

struct TranscriptMessage {
  std::int64_t sequence_num = 0;
  std::string role;
  std::optional<std::string> content_preview;
  std::optional<std::string> tool_name;
};

// Calls `visit` for every message of the session in ascending sequence
// order, all roles. Rows that do not convert are passed over; a failure
// while stepping ends the rows quietly. Throws only when the statement
// cannot be prepared or bound.
void for_each_transcript_message(SQLite::Database& connection, const std::string& session_id,
                                 const std::function<void(const TranscriptMessage&)>& visit);

// Memories of the project (any state) whose title is exactly `title`.
std::int64_t count_memories_with_title(SQLite::Database& connection, const std::string& project_id,
                                       const std::string& title);

struct MemoryText {
  std::string title;
  std::string content;
};

// Most recent memories compared against a candidate.
inline constexpr int kRecentMemoriesCompared = 200;

// The title and content of the project's kRecentMemoriesCompared newest
// memories not in state "removed", newest extracted_at first. Rows that do
// not convert are passed over; a failure while stepping ends the rows.
std::vector<MemoryText> load_recent_memory_texts(SQLite::Database& connection,
                                                 const std::string& project_id);

// A memory as first written; it starts unvalidated in state "new".
struct NewMemory {
  std::string project_id;
  std::string session_id;
  std::string memory_type;
  std::string title;
  std::string content;
  std::optional<std::string> context;
  std::string tags;  // JSON array text
  double confidence = 0.0;
  std::string extracted_at;
  std::optional<std::string> file_reference;
};

// Inserts the memory and gives its row id. The table's checks refuse a
// memory type outside the five names and a deleted project or session.
std::int64_t insert_memory_row(SQLite::Database& connection, const NewMemory& memory);

// Stamps the session with datetime('now') and its message count at this
// moment (0 when that cannot be read). Gives the number of changed rows.
std::int64_t mark_memories_extracted(SQLite::Database& connection, const std::string& session_id);

}  // namespace ormelk::db
