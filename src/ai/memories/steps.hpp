// The database steps of a memory extraction, each the body of one blocking
// job on the writer connection: whether a session needs an extraction, its
// transcript, the duplicate test of a candidate, the insert of a memory and
// the stamp after the run. Failures come back as the texts the extraction
// reports.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <string>
#include <variant>

#include "db/memory_queries.hpp"

namespace ormelk::ai {

// Messages a session must gain after an extraction before the next one.
inline constexpr std::int64_t kNewMessagesForExtraction = 25;

// True when the session was extracted before and has gained fewer than 25
// messages since. A session that cannot be read is not skipped.
bool read_memory_extraction_status(SQLite::Database& connection, const std::string& session_id);

struct LoadedTranscript {
  std::string transcript;
  std::string project_id;
};

// The session's project and transcript text. Errors: "Session not found:
// {}" ("Query returned no rows" for a missing session), the database's text
// when the messages cannot be read, "Not enough messages for extraction ({}
// < {})".
std::variant<LoadedTranscript, std::string> load_memory_transcript(SQLite::Database& connection,
                                                                   const std::string& session_id);

// Whether a candidate duplicates a memory of its project: a memory of the
// same title in any state, or one of the newest 200 not removed whose
// memory_similarity reaches 0.65 (logged at debug). Error: the database's
// text.
std::variant<bool, std::string> find_existing_memories(SQLite::Database& connection,
                                                       const std::string& project_id,
                                                       const std::string& title,
                                                       const std::string& content);

// The new memory's id, or "Failed to insert memory: {}".
std::variant<std::int64_t, std::string> insert_memory(SQLite::Database& connection,
                                                      const db::NewMemory& memory);

}  // namespace ormelk::ai
