// List reads over a table that another connection renamed: the statement
// fails with SQLite's text instead of reading as an empty list.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/ai_queries.hpp"
#include "db/connection.hpp"
#include "db/embedding_queries.hpp"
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

}  // namespace
}  // namespace ormelk::db
