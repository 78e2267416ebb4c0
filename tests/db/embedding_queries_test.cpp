// The back-fill's statements: which memories count as unembedded and how a
// vector row is stored.
#include <gtest/gtest.h>

#include "db/embedding_queries.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

// A project, a session, and memories with the given (title, content, state);
// `embedded` lists the ids that get a vector row. Returns nothing; ids run
// from 1 in order.
void seed(SQLite::Database& c,
          const std::vector<std::tuple<std::string, std::string, std::string>>& rows,
          const std::vector<int>& embedded) {
  // Parents go in before children: project, session, memories, then vectors. Foreign keys are
  // enforced on this connection, so another order would be refused.
  c.exec(
      "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
      "VALUES ('p', 'P', '/p', 't', 't')");
  c.exec(
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) "
      "VALUES ('s', 'p', '/p/s.jsonl', 'claude-code', 't', 't')");
  for (const auto& [title, content, state] : rows) {
    SQLite::Statement insert(
        c,
        "INSERT INTO memories (project_id, session_id, memory_type, title, "
        "content, extracted_at, state) VALUES ('p', 's', 'fact', ?, ?, 't', ?)");
    insert.bind(1, title);
    insert.bind(2, content);
    insert.bind(3, state);
    insert.exec();
  }
  // The vectors are written by the function under test. Eight bytes are enough here, since the
  // search asks only whether a row exists.
  for (int id : embedded) {
    std::vector<std::uint8_t> blob(8, 1);
    store_memory_embedding(c, id, blob);
  }
}

// Sorted, so the tests compare which memories were found without depending on the order in which
// the query returns them.
std::vector<std::int64_t> ids(const std::vector<MemoryToEmbed>& found) {
  std::vector<std::int64_t> out;
  for (const auto& m : found) out.push_back(m.id);
  std::sort(out.begin(), out.end());
  return out;
}

// Of the five memories, 2 has a vector and 4 is removed, which leaves 1, 3 and 5. Memory 5 shows
// that an empty title and content do not exclude a memory.
TEST(EmbeddingQueries, FindsNonRemovedMemoriesWithoutAVector) {
  test::TempDatabase t;
  auto guard = lock_connection(*t.db);
  seed(guard.connection(),
       {{"a", "x", "new"},
        {"b", "y", "low"},
        {"c", "z", "high"},
        {"d", "w", "removed"},
        {"", "", "new"}},
       {2});
  auto found = find_memories_without_embeddings(guard.connection());
  EXPECT_EQ(ids(found), (std::vector<std::int64_t>{1, 3, 5}));
  for (const auto& m : found) {
    if (m.id == 1) {
      EXPECT_EQ(m.title, "a");
      EXPECT_EQ(m.content, "x");
    }
  }
}

TEST(EmbeddingQueries, RowsThatAreNotTextAreLeftOut) {
  test::TempDatabase t;
  auto guard = lock_connection(*t.db);
  seed(guard.connection(), {{"a", "x", "new"}, {"b", "y", "new"}}, {});
  // A blob stays a blob in a text column, so memory 2 now has a title that cannot be read as text.
  // The query must drop that row and still return memory 1, not fail as a whole.
  guard.connection().exec("UPDATE memories SET title = x'00ff' WHERE id = 2");
  EXPECT_EQ(ids(find_memories_without_embeddings(guard.connection())),
            (std::vector<std::int64_t>{1}));
}

TEST(EmbeddingQueries, StoreReplacesTheRowAndRefusesAMissingMemory) {
  test::TempDatabase t;
  auto guard = lock_connection(*t.db);
  // Seeding already gives memory 1 an 8-byte vector. After the second store, one row of 1536 bytes
  // shows that it was overwritten, neither duplicated nor left as it was.
  seed(guard.connection(), {{"a", "x", "new"}}, {1});
  std::vector<std::uint8_t> blob(1536, 7);
  store_memory_embedding(guard.connection(), 1, blob);
  EXPECT_EQ(test::scalar(guard.connection(), "SELECT COUNT(*) FROM memory_embeddings"), 1);
  EXPECT_EQ(test::scalar(guard.connection(), "SELECT length(embedding) FROM memory_embeddings"),
            1536);
  try {
    // No memory has id 99, so the foreign key rejects the row. The error arrives as the plain
    // SQLite exception, not wrapped in a ServiceError.
    store_memory_embedding(guard.connection(), 99, blob);
    ADD_FAILURE() << "stored";
  } catch (const SQLite::Exception& e) {
    EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
  }
}

TEST(EmbeddingQueries, AQueryThatCannotBePreparedThrows) {
  test::TempDatabase t;
  auto guard = lock_connection(*t.db);
  // Without the table the statement itself is invalid. That must throw: an empty result would look
  // as if no memory were left to embed.
  guard.connection().exec("DROP TABLE memory_embeddings");
  EXPECT_THROW(find_memories_without_embeddings(guard.connection()), SQLite::Exception);
}

}  // namespace
}  // namespace ormelk::db
