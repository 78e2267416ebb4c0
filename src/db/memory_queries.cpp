/*
 * Reads what an extraction run needs to know about a session, looks up possible duplicates of a
 * candidate memory, and writes the new memory and the session's stamp. Single-row look-ups
 * prepare, bind and step inside one sqlite_guarded call. The two multi-row reads guard only
 * preparing and binding, then leave the stepping to walk_rows, so a broken row or step is handled
 * differently from a statement that cannot start. The functions share no state besides the
 * connection passed in.
 */
#include "db/memory_queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <memory>

#include "base/error.hpp"
#include "db/binding.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"

namespace ormelk::db {
namespace {

constexpr const char* kSessionExists = "SELECT 1 FROM sessions WHERE id = ?";
// COALESCE gives a session without a recorded count a 0, so column_int64 does not meet NULL there.
// The stamp itself may be NULL and is read as an optional.
constexpr const char* kExtractionStamp =
    "SELECT message_count, COALESCE(memories_extracted_count, 0) as extracted_count, "
    "memories_extracted_at\nFROM sessions WHERE id = ?";
constexpr const char* kSessionProject = "SELECT project_id FROM sessions WHERE id = ?";
constexpr const char* kTranscriptMessages =
    "SELECT sequence_num, role, content_preview, tool_name\n"
    "FROM session_messages\n"
    "WHERE session_id = ?\n"
    "ORDER BY sequence_num ASC";
// Has no condition on state, unlike kRecentTexts: a removed memory still counts as holding its
// title.
constexpr const char* kCountTitle =
    "SELECT COUNT(*) FROM memories WHERE project_id = ? AND title = ?";
// The 200 is written into the text and has to be changed together with kRecentMemoriesCompared.
// The state condition applies before the LIMIT, so removed memories do not take up any of the 200
// places.
constexpr const char* kRecentTexts =
    "SELECT title, content FROM memories\n"
    "WHERE project_id = ? AND state != 'removed'\n"
    "ORDER BY extracted_at DESC LIMIT 200";
// Twelve columns but ten parameters, since is_validated and state are literals.
constexpr const char* kInsertMemory =
    "INSERT INTO memories (project_id, session_id, memory_type, title, content, context, tags, "
    "confidence, is_validated, extracted_at, file_reference, state)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 'new')";
constexpr const char* kMessageCount = "SELECT message_count FROM sessions WHERE id = ?";
constexpr const char* kMarkExtracted =
    "UPDATE sessions SET memories_extracted_at = datetime('now'), memories_extracted_count = ? "
    "WHERE id = ?";

}  // namespace

bool session_exists(SQLite::Database& connection, const std::string& session_id) {
  return sqlite_guarded([&] {
    SQLite::Statement statement(connection, kSessionExists);
    statement.bind(1, session_id);
    // Only the presence of a row matters; the selected 1 is not read.
    return statement.executeStep();
  });
}

std::optional<MemoryExtractionStamp> load_memory_extraction_stamp(SQLite::Database& connection,
                                                                  const std::string& session_id) {
  return sqlite_guarded([&]() -> std::optional<MemoryExtractionStamp> {
    SQLite::Statement statement(connection, kExtractionStamp);
    statement.bind(1, session_id);
    // No result means the session has no row. A session that exists without a stamp gives a result
    // whose extracted_at is empty.
    if (!statement.executeStep()) return std::nullopt;
    return MemoryExtractionStamp{column_int64(statement, 0), column_int64(statement, 1),
                                 column_optional_text(statement, 2)};
  });
}

std::optional<std::string> load_session_project_id(SQLite::Database& connection,
                                                   const std::string& session_id) {
  return sqlite_guarded([&]() -> std::optional<std::string> {
    SQLite::Statement statement(connection, kSessionProject);
    statement.bind(1, session_id);
    if (!statement.executeStep()) return std::nullopt;
    return column_text(statement, 0);
  });
}

void for_each_transcript_message(SQLite::Database& connection, const std::string& session_id,
                                 const std::function<void(const TranscriptMessage&)>& visit) {
  // The statement lives on the heap so that it can leave the guarded lambda and be stepped
  // afterwards. Only failures to prepare or bind are raised from this part.
  auto statement = sqlite_guarded([&] {
    auto prepared = std::make_unique<SQLite::Statement>(connection, kTranscriptMessages);
    prepared->bind(1, session_id);
    return prepared;
  });
  walk_rows(*statement, [&](const SQLite::Statement& row) {
    // All four columns are converted before `visit` is entered, so it does not see a half-read
    // message. The message is a temporary: a visitor must copy whatever it wants to keep after
    // returning.
    visit(TranscriptMessage{column_int64(row, 0), column_text(row, 1), column_optional_text(row, 2),
                            column_optional_text(row, 3)});
  });
}

std::int64_t count_memories_with_title(SQLite::Database& connection, const std::string& project_id,
                                       const std::string& title) {
  return sqlite_guarded([&] {
    SQLite::Statement statement(connection, kCountTitle);
    statement.bind(1, project_id);
    statement.bind(2, title);
    // COUNT(*) without GROUP BY yields one row even when nothing matches, so the result of the
    // step need not be checked.
    statement.executeStep();
    return column_int64(statement, 0);
  });
}

std::vector<MemoryText> load_recent_memory_texts(SQLite::Database& connection,
                                                 const std::string& project_id) {
  auto statement = sqlite_guarded([&] {
    auto prepared = std::make_unique<SQLite::Statement>(connection, kRecentTexts);
    prepared->bind(1, project_id);
    return prepared;
  });
  std::vector<MemoryText> texts;
  walk_rows(*statement, [&](const SQLite::Statement& row) {
    texts.push_back(MemoryText{column_text(row, 0), column_text(row, 1)});
  });
  return texts;
}

std::int64_t insert_memory_row(SQLite::Database& connection, const NewMemory& memory) {
  return sqlite_guarded([&] {
    SQLite::Statement statement(connection, kInsertMemory);
    statement.bind(1, memory.project_id);
    statement.bind(2, memory.session_id);
    statement.bind(3, memory.memory_type);
    statement.bind(4, memory.title);
    statement.bind(5, memory.content);
    bind_optional(statement, 6, memory.context);
    statement.bind(7, memory.tags);
    statement.bind(8, memory.confidence);
    // Parameter 9 although extracted_at is the tenth column, because the is_validated value before
    // it is the literal 0.
    statement.bind(9, memory.extracted_at);
    bind_optional(statement, 10, memory.file_reference);
    statement.exec();
    // The row id belongs to the connection's latest insert, so it has to be read before anything
    // else inserts on this connection.
    return connection.getLastInsertRowid();
  });
}

// Works in two steps: reads the message count, then writes it with the time. With a message_count
// of 42, memories_extracted_count becomes 42, whatever number of memories the run produced.
std::int64_t mark_memories_extracted(SQLite::Database& connection, const std::string& session_id) {
  std::int64_t count = 0;
  // A failed read must not prevent the stamp, so both kinds of error are swallowed and count stays
  // 0. SQLite::Exception covers the statement, ServiceError a column that does not convert.
  try {
    SQLite::Statement statement(connection, kMessageCount);
    statement.bind(1, session_id);
    if (statement.executeStep()) count = column_int64(statement, 0);
  } catch (const SQLite::Exception&) {
  } catch (const base::ServiceError&) {
  }
  // Unlike the read above, a failure here reaches the caller. An unknown session is no failure and
  // gives 0 changed rows.
  return sqlite_guarded([&]() -> std::int64_t {
    SQLite::Statement statement(connection, kMarkExtracted);
    statement.bind(1, count);
    statement.bind(2, session_id);
    return statement.exec();
  });
}

}  // namespace ormelk::db
