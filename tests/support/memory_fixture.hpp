// Rows for memory tests: projects, sessions, messages and memories written
// straight into a test database.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ormelk::testing {

// Derives the other columns from the id: "p1" gets the name "name-p1" and the folder "/work/p1".
// The times are fixed, so results do not depend on the clock. If the database refuses the row,
// exec throws.
inline void add_project(SQLite::Database& c, const std::string& id) {
  SQLite::Statement s(c,
                      "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
                      "VALUES (?, ?, ?, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  s.bind(1, id);
  s.bind(2, "name-" + id);
  s.bind(3, "/work/" + id);
  s.exec();
}

// message_count is stored as given. Neither this nor add_message counts rows, so a test that needs
// the two to agree must pass the right number.
inline void add_session(SQLite::Database& c, const std::string& id, const std::string& project,
                        std::int64_t message_count = 0) {
  SQLite::Statement s(c,
                      "INSERT INTO sessions (id, project_id, file_path, ai_tool, message_count, "
                      "created_at, indexed_at) VALUES (?, ?, ?, 'claude-code', ?, "
                      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  s.bind(1, id);
  s.bind(2, project);
  s.bind(3, "/transcripts/" + id + ".jsonl");
  s.bind(4, message_count);
  s.exec();
}

inline void add_message(SQLite::Database& c, const std::string& session, std::int64_t sequence,
                        const std::string& role, const std::optional<std::string>& preview,
                        const std::optional<std::string>& tool = std::nullopt) {
  SQLite::Statement s(c,
                      "INSERT INTO session_messages (session_id, sequence_num, role, "
                      "content_preview, tool_name, timestamp) VALUES (?, ?, ?, ?, ?, "
                      "'2026-01-01T00:00:00+00:00')");
  s.bind(1, session);
  s.bind(2, sequence);
  s.bind(3, role);
  // Binding an index without a value stores NULL, which keeps a missing preview distinct from an
  // empty one. The tool name below is treated the same way.
  if (preview)
    s.bind(4, *preview);
  else
    s.bind(4);
  if (tool)
    s.bind(5, *tool);
  else
    s.bind(5);
  s.exec();
}

// `count` alternating user/assistant messages numbered from `first`.
inline void add_conversation(SQLite::Database& c, const std::string& session, int count,
                             int first = 1) {
  // The role follows i and not the message number: first = 4 and count = 2 give message 4 to the
  // user and message 5 to the assistant. A further call starts with the user again, and a count of
  // 0 adds nothing.
  for (int i = 0; i < count; ++i) {
    add_message(c, session, first + i, i % 2 == 0 ? "user" : "assistant",
                "message " + std::to_string(first + i));
  }
}

// The defaults describe a fresh memory, never accessed and not validated, so a test sets only the
// fields it is about. project and session start empty and are stored that way unless set.
struct MemoryRow {
  std::string project{};
  std::string session{};
  std::string title{};
  std::string content = "content";
  std::string state = "new";
  double confidence = 0.8;
  std::int64_t access_count = 0;
  std::string extracted_at = "2026-01-01T00:00:00+00:00";
  std::optional<std::string> last_accessed_at{};
  bool validated = false;
  std::string memory_type = "fact";
};

// The values are bound in the order of the column list, so a new column needs its place in both.
// Returns the row id, read from the same connection straight after the insert.
inline std::int64_t add_memory(SQLite::Database& c, const MemoryRow& m) {
  SQLite::Statement s(c,
                      "INSERT INTO memories (project_id, session_id, memory_type, title, content, "
                      "confidence, is_validated, extracted_at, state, access_count, "
                      "last_accessed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, m.project);
  s.bind(2, m.session);
  s.bind(3, m.memory_type);
  s.bind(4, m.title);
  s.bind(5, m.content);
  s.bind(6, m.confidence);
  s.bind(7, m.validated ? 1 : 0);
  s.bind(8, m.extracted_at);
  s.bind(9, m.state);
  s.bind(10, m.access_count);
  // A memory that was never accessed stores NULL here, not an empty text.
  if (m.last_accessed_at)
    s.bind(11, *m.last_accessed_at);
  else
    s.bind(11);
  s.exec();
  return c.getLastInsertRowid();
}

// A word of letters only, a different one for each number, so that texts
// made of such words share none (no similarity test takes them for the same).
inline std::string distinct_word(std::size_t n) {
  std::string out;
  // Writes n in base 26 with the lowest digit first: 0 gives "aword", 25 "zword", 26 "abword" and
  // 27 "bbword". Testing after the first letter is what gives 0 a letter as well.
  do {
    out += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return out + "word";
}

}  // namespace ormelk::testing
