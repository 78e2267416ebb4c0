// The statements behind session titles and the sessions still waiting for AI
// work (the pending-sessions route and the start-up recovery).
//
// Every function runs on a connection the caller holds (inside a
// run_db_blocking / run_db_read_blocking job) and throws ServiceError
// (Database, with SQLite's own text as detail()) when a statement cannot be
// prepared or bound, and, except for the title's message lines, when it
// cannot be stepped. List readers leave out rows that do not convert.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::db {

// The two title flags of a session (NULL reads as false).
struct TitleFlags {
  bool ai_generated = false;
  bool edited = false;
};

// None when no session has this id.
std::optional<TitleFlags> load_title_flags(SQLite::Database& connection,
                                           const std::string& session_id);

// "user: {preview}" for each of the session's first `limit` messages whose
// role is exactly "user", lowest sequence number first; a NULL preview gives
// "user: ". A row that cannot be stepped to ends the list with the lines
// read before it.
std::vector<std::string> load_title_message_lines(SQLite::Database& connection,
                                                  const std::string& session_id,
                                                  std::int64_t limit);

// Sets title, title_ai_generated = 1 and indexed_at; title_edited stays. A
// session id with no row changes nothing and is no failure.
void store_ai_title(SQLite::Database& connection, const std::string& session_id,
                    const std::string& title, const std::string& indexed_at);

// A session of at least 25 messages, with its project row and a successful
// import, that still lacks a title (neither AI-made nor edited), memories or
// skills.
struct PendingAiSession {
  std::string session_id;
  std::string project_id;
  bool needs_title = false;
  bool needs_memory_extraction = false;
  bool needs_skill_extraction = false;
  std::int64_t message_count = 0;
};

// The 50 most recently created pending sessions, newest first.
std::vector<PendingAiSession> load_pending_ai_sessions(SQLite::Database& connection);

// The same selection as the start-up recovery reads it: an unsigned message
// count (a row with a negative one is left out) and no project id.
struct PendingAiSessionRow {
  std::string id;
  std::uint64_t message_count = 0;
  bool needs_title = false;
  bool needs_memory = false;
  bool needs_skills = false;
};

std::vector<PendingAiSessionRow> query_pending_ai_sessions(SQLite::Database& connection);

}  // namespace ormelk::db
