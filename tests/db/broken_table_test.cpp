// List reads over a table that another connection renamed: the statement
// fails with SQLite's text instead of reading as an empty list, except the
// title's message lines, which end with what could be read.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "db/ai_queries.hpp"
#include "db/connection.hpp"
#include "db/embedding_queries.hpp"
#include "db/memory_ranking_queries.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

TEST(BrokenTable, ListReadsFailInsteadOfReadingEmpty) {
  struct Case {
    const char* table;
    std::function<void(SQLite::Database&)> read;
  } cases[] = {
      {"memory_embeddings", [](SQLite::Database& c) { find_memories_without_embeddings(c); }},
      {"projects", [](SQLite::Database& c) { load_pending_ai_sessions(c); }},
      {"projects", [](SQLite::Database& c) { query_pending_ai_sessions(c); }},
      {"sessions", [](SQLite::Database& c) { query_pending_ai_sessions(c); }},
      {"memories",
       [](SQLite::Database& c) {
         auto stats = memory_ranking_stats(c, "p");
         if (auto* failure = std::get_if<std::string>(&stats)) throw std::runtime_error(*failure);
       }},
  };
  for (const Case& c : cases) {
    test::TempDatabase t;
    ConnectionGuard guard = t.db->writer->lock();
    ASSERT_NO_THROW(c.read(guard.connection())) << c.table;
    {
      // Another process: this connection still holds the schema from before.
      SQLite::Database other((t.dir / "dovra.db").string(), SQLite::OPEN_READWRITE);
      other.exec(std::string("ALTER TABLE ") + c.table + " RENAME TO gone");
    }
    try {
      c.read(guard.connection());
      ADD_FAILURE() << c.table << ": read as if intact";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("no such table: ") + c.table),
                std::string::npos)
          << e.what();
    }
  }
}

// The first lines of a session for its title: a step that fails ends them
// with the lines read before it.
TEST(BrokenTable, TitleLinesEndWithTheLinesReadBeforeAFailingStep) {
  const struct {
    const char* name;
    const char* change;  // by another connection
    std::vector<std::string> lines;
  } cases[] = {
      {"intact", "", {"user: m1", "user: m2", "user: m3"}},
      {"table renamed", "ALTER TABLE session_messages RENAME TO gone", {}},
      // json() of a text that is no JSON fails the step of the third row.
      {"third row fails",
       "ALTER TABLE session_messages RENAME TO kept;"
       "CREATE VIEW session_messages AS SELECT session_id, sequence_num, role, "
       "CASE WHEN sequence_num < 3 THEN content_preview ELSE json('{') END AS content_preview "
       "FROM kept",
       {"user: m1", "user: m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDatabase t;
    ConnectionGuard guard = t.db->writer->lock();
    guard->exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
        "('p', 'p', '/p', 'x', 'x');"
        "INSERT INTO sessions (id, project_id, file_path, ai_tool, message_count, created_at, "
        "indexed_at) VALUES ('s', 'p', '/t/s.jsonl', 'claude-code', 3, 'x', 'x');"
        "INSERT INTO session_messages (session_id, sequence_num, role, content_preview, "
        "timestamp) VALUES ('s', 1, 'user', 'm1', 'x'), ('s', 2, 'user', 'm2', 'x'), "
        "('s', 3, 'user', 'm3', 'x')");
    {
      SQLite::Database other((t.dir / "dovra.db").string(), SQLite::OPEN_READWRITE);
      other.exec(c.change);
    }
    EXPECT_EQ(load_title_message_lines(guard.connection(), "s", 10), c.lines);
  }
}

}  // namespace
}  // namespace ormelk::db
