// The kept memory vectors: which writes raise the version they are checked
// against, and the cache's loads, versions and budget.
#include "search/vector_cache.hpp"

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/test_db.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::search {
namespace vector_cache_test {

using db::test::scalar;
using db::test::TempDatabase;

// Each raise notes the memory ids it concerns under the version it raised
// to. Writes of another program with foreign keys off (as the sqlite3 shell
// has them) included: an embedding stored before its memory, and a memory
// written over another with INSERT OR REPLACE, which deletes the old row
// without delete triggers.
TEST(MemoryVectorVersion, RaisedByWhatChangesVectorRowsOrTheirOrder) {
  struct Case {
    const char* sql;
    const char* noted;  // the memory ids noted, nullptr: not raised
    bool foreign_keys_off = false;
  };
  const Case cases[] = {
      {"INSERT INTO memory_embeddings (memory_id, embedding) VALUES (2, X'00')", "2"},
      {"INSERT OR REPLACE INTO memory_embeddings (memory_id, embedding) VALUES (2, X'01')", "2"},
      {"UPDATE memory_embeddings SET embedding = X'02' WHERE memory_id = 1", "1"},
      {"DELETE FROM memory_embeddings WHERE memory_id = 2", "2"},
      {"UPDATE memories SET state = 'high' WHERE id = 1", "1"},
      {"UPDATE memories SET confidence = 0.1 WHERE id = 1", "1"},
      {"UPDATE memories SET memory_type = 'task' WHERE id = 1", "1"},
      {"UPDATE memories SET project_id = 'q' WHERE id = 1", "1"},
      {"UPDATE memories SET id = 7 WHERE id = 3", "3 7"},
      {"UPDATE memories SET id = 3 WHERE id = 7", "3 7"},
      {"DELETE FROM memories WHERE id = 3", "3"},
      {"INSERT OR REPLACE INTO memories (id, project_id, session_id, memory_type, title, "
       "content, extracted_at, state) VALUES (1, 'p', 's', 'fact', 't', 'c', 'now', 'removed')",
       "1", true},
      {"INSERT INTO memory_embeddings (memory_id, embedding) VALUES (20, X'00')", "20", true},
      {"INSERT INTO memories (id, project_id, session_id, memory_type, title, content, "
       "extracted_at) VALUES (20, 'p', 's', 'fact', 't', 'c', 'now')",
       "20", true},
      {"UPDATE memories SET access_count = access_count + 1, last_accessed_at = 'now'", nullptr},
      {"UPDATE memories SET title = 'other', content = 'words', tags = '[\"t\"]'", nullptr},
      {"INSERT INTO memories (project_id, session_id, memory_type, title, content, "
       "extracted_at) VALUES ('p', 's', 'fact', 't', 'c', 'now')",
       nullptr},
  };
  TempDatabase t;
  auto guard = db::lock_connection(*t.db);
  SQLite::Database& c = guard.connection();
  testing::add_project(c, "p");
  testing::add_project(c, "q");
  testing::add_session(c, "s", "p");
  for (const char* title : {"one", "two", "three"}) {
    testing::add_memory(c, {.project = "p", .session = "s", .title = title});
  }
  c.exec("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (1, X'00')");
  for (const Case& test_case : cases) {
    const std::int64_t before = scalar(c, "SELECT version FROM memory_vector_version");
    if (test_case.foreign_keys_off) c.exec("PRAGMA foreign_keys = OFF");
    c.exec(test_case.sql);
    c.exec("PRAGMA foreign_keys = ON");
    const std::int64_t after = scalar(c, "SELECT version FROM memory_vector_version");
    if (test_case.noted == nullptr) {
      EXPECT_EQ(after, before) << test_case.sql;
      continue;
    }
    EXPECT_EQ(after, before + 1) << test_case.sql;
    EXPECT_EQ(db::test::column0(c,
                                "SELECT group_concat(memory_id, ' ') FROM (SELECT memory_id "
                                "FROM memory_vector_changes WHERE version = " +
                                    std::to_string(after) + " ORDER BY memory_id)"),
              std::vector<std::string>{test_case.noted})
        << test_case.sql;
  }
  // Notes older than the last 10,000 versions are dropped as new ones come.
  c.exec("UPDATE memory_vector_version SET version = 20000");
  c.exec("INSERT INTO memory_vector_changes (version, memory_id) VALUES (5, 1), (15000, 1)");
  c.exec("UPDATE memories SET confidence = 0.3 WHERE id = 2");
  EXPECT_EQ(db::test::column0(c, "SELECT version FROM memory_vector_changes ORDER BY version"),
            (std::vector<std::string>{"15000", "20001"}));
  // A second open keeps the row; another file has another id.
  const char* row = "SELECT file_id || ' ' || version FROM memory_vector_version";
  const std::vector<std::string> kept = db::test::column0(c, row);
  auto again = db::open_database(t.dir / "dovra.db");
  auto other = db::lock_connection(*again);
  EXPECT_EQ(db::test::column0(other.connection(), row), kept);
  TempDatabase fresh;
  auto third = db::lock_connection(*fresh.db);
  EXPECT_NE(scalar(third.connection(), "SELECT file_id FROM memory_vector_version"),
            scalar(c, "SELECT file_id FROM memory_vector_version"));
}

std::shared_ptr<const ProjectVectors> vectors_of(std::int64_t version, std::size_t rows) {
  auto chunk = std::make_shared<VectorChunk>();
  chunk->ids.assign(rows, 1);
  chunk->kinds.assign(rows, model::MemoryType::Fact);
  chunk->norms.assign(rows, 1.0F);
  chunk->blocks.assign(rows, 1.0F);
  auto v = std::make_shared<ProjectVectors>();
  v->version = version;
  v->dims = 1;
  v->chunks.push_back(std::move(chunk));
  return v;
}

TEST(VectorCache, OneLoadAtATimeAndOnlyTheVersionAskedFor) {
  VectorCache cache;
  VectorCacheLookup first = cache.lookup("p", 5);
  EXPECT_TRUE(first.load);
  EXPECT_FALSE(first.vectors);
  EXPECT_FALSE(cache.lookup("p", 5).load);  // loading elsewhere
  EXPECT_TRUE(cache.lookup("other", 5).load);
  cache.abandon("other");
  cache.publish("p", vectors_of(5, 3));
  EXPECT_TRUE(cache.lookup("p", 5).vectors);
  // An older reader neither uses nor reloads the newer vectors.
  VectorCacheLookup older = cache.lookup("p", 4);
  EXPECT_FALSE(older.vectors);
  EXPECT_FALSE(older.load);
  // A newer one drops them and loads, from them if it can.
  VectorCacheLookup newer = cache.lookup("p", 6);
  EXPECT_FALSE(newer.vectors);
  EXPECT_TRUE(newer.load);
  ASSERT_TRUE(newer.older);
  EXPECT_EQ(newer.older->version, 5);
  EXPECT_EQ(cache.kept_bytes(), 0U);
  cache.abandon("p");
  EXPECT_TRUE(cache.lookup("p", 6).load);
  // A load that ends older than what is kept meanwhile is not kept.
  cache.publish("p", vectors_of(6, 1));
  EXPECT_TRUE(cache.lookup("p", 7).load);
  cache.publish("p", vectors_of(7, 1));
  cache.publish("p", vectors_of(6, 1));
  EXPECT_TRUE(cache.lookup("p", 7).vectors);
}

TEST(VectorCache, BudgetDropsTheLeastRecentlyUsed) {
  const std::size_t one = vectors_of(1, 10)->bytes();
  VectorCache cache(2 * one + one / 2);
  for (const char* project : {"a", "b"}) {
    ASSERT_TRUE(cache.lookup(project, 1).load);
    cache.publish(project, vectors_of(1, 10));
  }
  EXPECT_TRUE(cache.lookup("a", 1).vectors);  // a used last
  ASSERT_TRUE(cache.lookup("c", 1).load);
  cache.publish("c", vectors_of(1, 10));
  EXPECT_EQ(cache.kept_bytes(), 2 * one);
  EXPECT_TRUE(cache.lookup("a", 1).vectors);
  EXPECT_TRUE(cache.lookup("c", 1).vectors);
  EXPECT_TRUE(cache.lookup("b", 1).load);
  cache.abandon("b");
  // Larger than the whole budget: not kept, and not loaded again for that
  // version.
  ASSERT_TRUE(cache.lookup("big", 1).load);
  cache.publish("big", vectors_of(1, 100));
  EXPECT_FALSE(cache.lookup("big", 1).load);
  EXPECT_TRUE(cache.lookup("big", 2).load);
  EXPECT_EQ(cache.kept_bytes(), 2 * one);
}

}  // namespace vector_cache_test
}  // namespace ormelk::search
