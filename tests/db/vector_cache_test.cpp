// The kept memory vectors: which writes raise the version and stamp they are
// checked against, the migration of a file written before stamps, and the
// cache's loads, versions and budget.
#include "db/vector_cache.hpp"

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/test_db.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::db {
namespace vector_cache_test {

using test::column0;
using test::scalar;
using test::TempDatabase;

// Each raise draws a new stamp and notes the memory ids it concerns under
// the version it raised to, with the stamp it raised from. Writes of another
// program with foreign keys off (as the sqlite3 shell has them) included:
// an embedding stored before its memory, and a memory written over another
// with INSERT OR REPLACE, which deletes the old row without delete triggers.
// "3 7" raised from `stamp`: "3 from {stamp}, 7 from {stamp}".
std::string noted_from(const std::string& ids, std::int64_t stamp) {
  std::string out;
  std::size_t at = 0;
  while (at < ids.size()) {
    const std::size_t end = std::min(ids.find(' ', at), ids.size());
    if (!out.empty()) out += ", ";
    out += ids.substr(at, end - at) + " from " + std::to_string(stamp);
    at = end + 1;
  }
  return out;
}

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
  auto guard = lock_connection(*t.db);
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
    const std::int64_t stamp = scalar(c, "SELECT stamp FROM memory_vector_version");
    if (test_case.foreign_keys_off) c.exec("PRAGMA foreign_keys = OFF");
    c.exec(test_case.sql);
    c.exec("PRAGMA foreign_keys = ON");
    const std::int64_t after = scalar(c, "SELECT version FROM memory_vector_version");
    const std::int64_t new_stamp = scalar(c, "SELECT stamp FROM memory_vector_version");
    if (test_case.noted == nullptr) {
      EXPECT_EQ(after, before) << test_case.sql;
      EXPECT_EQ(new_stamp, stamp) << test_case.sql;
      continue;
    }
    EXPECT_EQ(after, before + 1) << test_case.sql;
    EXPECT_NE(new_stamp, stamp) << test_case.sql;
    EXPECT_EQ(column0(c,
                      "SELECT group_concat(memory_id || ' from ' || prior_stamp, ', ') FROM "
                      "(SELECT memory_id, prior_stamp FROM memory_vector_changes WHERE version = " +
                          std::to_string(after) + " ORDER BY memory_id)"),
              std::vector<std::string>{noted_from(test_case.noted, stamp)})
        << test_case.sql;
  }
  // Notes older than the last 10,000 versions are dropped as new ones come.
  c.exec("UPDATE memory_vector_version SET version = 20000");
  c.exec("INSERT INTO memory_vector_changes (version, memory_id) VALUES (5, 1), (15000, 1)");
  c.exec("UPDATE memories SET confidence = 0.3 WHERE id = 2");
  EXPECT_EQ(column0(c, "SELECT version FROM memory_vector_changes ORDER BY version"),
            (std::vector<std::string>{"15000", "20001"}));
  // A second open keeps the row; another file has another id.
  const char* row = "SELECT file_id || ' ' || version || ' ' || stamp FROM memory_vector_version";
  const std::vector<std::string> kept = column0(c, row);
  auto again = open_database(t.dir / "dovra.db");
  auto other = lock_connection(*again);
  EXPECT_EQ(column0(other.connection(), row), kept);
  TempDatabase fresh;
  auto third = lock_connection(*fresh.db);
  EXPECT_NE(scalar(third.connection(), "SELECT file_id FROM memory_vector_version"),
            scalar(c, "SELECT file_id FROM memory_vector_version"));
}

// A file written before stamps (its version row and notes without them, a
// vector trigger of the older text, the others missing) keeps its rows and
// gains the columns, a random stamp and the current triggers at its next
// open; a raise then notes the stamp it raised from.
TEST(MemoryVectorVersion, AFileWrittenBeforeStampsGainsThemInPlace) {
  TempDatabase t;
  const std::filesystem::path file = t.dir / "dovra.db";
  std::int64_t memory = 0;
  t.with([&](SQLite::Database& c) {
    testing::add_project(c, "p");
    testing::add_session(c, "s", "p");
    memory = testing::add_memory(c, {.project = "p", .session = "s", .title = "kept"});
    c.exec("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (" +
           std::to_string(memory) + ", X'0000803F')");
    for (const char* trigger : {"memory_embeddings_version_ai", "memory_embeddings_version_au",
                                "memory_embeddings_version_ad", "memories_vector_version_ai",
                                "memories_vector_version_au", "memories_vector_version_ad"}) {
      c.exec(std::string("DROP TRIGGER ") + trigger);
    }
    c.exec(
        "CREATE TRIGGER memories_vector_version_ad AFTER DELETE ON memories BEGIN UPDATE "
        "memory_vector_version SET version = version + 1 WHERE id = 1; INSERT OR IGNORE INTO "
        "memory_vector_changes (version, memory_id) SELECT version, old.id FROM "
        "memory_vector_version WHERE id = 1; END");
    c.exec("ALTER TABLE memory_vector_version DROP COLUMN stamp");
    c.exec("ALTER TABLE memory_vector_changes DROP COLUMN prior_stamp");
    c.exec("UPDATE memory_vector_version SET file_id = 42, version = 7");
  });
  t.db.reset();

  auto db = open_database(file);
  auto guard = lock_connection(*db);
  SQLite::Database& c = guard.connection();
  EXPECT_EQ(column0(c,
                    "SELECT file_id || ' ' || version || ' ' || typeof(stamp) FROM "
                    "memory_vector_version"),
            std::vector<std::string>{"42 7 integer"});
  EXPECT_EQ(column0(c,
                    "SELECT version || ' ' || memory_id || ' ' || typeof(prior_stamp) FROM "
                    "memory_vector_changes"),
            std::vector<std::string>{"1 " + std::to_string(memory) + " null"});
  EXPECT_EQ(column0(c, "SELECT title FROM memories"), std::vector<std::string>{"kept"});
  EXPECT_EQ(scalar(c,
                   "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                   "'%version%' AND sql LIKE '%stamp = random()%'"),
            6);
  const std::int64_t stamp = scalar(c, "SELECT stamp FROM memory_vector_version");
  c.exec("DELETE FROM memories");
  EXPECT_EQ(column0(c, "SELECT version || ' ' || (stamp != " + std::to_string(stamp) +
                           ") FROM memory_vector_version"),
            std::vector<std::string>{"9 1"});  // the embedding's delete and the memory's
  EXPECT_EQ(column0(c, "SELECT prior_stamp FROM memory_vector_changes WHERE version = 8"),
            std::vector<std::string>{std::to_string(stamp)});
}

VectorVersion at(std::int64_t number, std::int64_t stamp = 0) { return {number, stamp}; }

std::shared_ptr<const ProjectVectors> vectors_of(VectorVersion version, std::size_t rows) {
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

// Kept vectors serve only the version and stamp they were loaded at; any
// other drops them, and only those of a lower number are handed on to be
// patched.
TEST(VectorCache, OneLoadAtATimeAndOnlyTheVersionAskedFor) {
  VectorCache cache;
  VectorCacheLookup first = cache.lookup("p", at(5));
  EXPECT_TRUE(first.load);
  EXPECT_FALSE(first.vectors);
  EXPECT_FALSE(cache.lookup("p", at(5)).load);  // loading elsewhere
  EXPECT_TRUE(cache.lookup("other", at(5)).load);
  cache.abandon("other");
  cache.publish("p", vectors_of(at(5), 3));
  EXPECT_TRUE(cache.lookup("p", at(5)).vectors);

  struct Case {
    const char* name;
    VectorVersion asked;
    bool handed_on;  // the kept vectors come with the load as `older`
  };
  const Case cases[] = {
      {"higher number", at(6), true},
      {"same number, another stamp", at(5, 1), false},
      {"lower number", at(4), false},
      {"lower number, another stamp", at(4, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cache.lookup("p", at(5)).vectors);
    VectorCacheLookup other = cache.lookup("p", c.asked);
    EXPECT_FALSE(other.vectors);
    EXPECT_TRUE(other.load);
    EXPECT_EQ(other.older != nullptr, c.handed_on);
    if (other.older) {
      EXPECT_EQ(other.older->version, at(5));
    }
    EXPECT_EQ(cache.kept_bytes(), 0U);
    EXPECT_FALSE(cache.lookup("p", at(5)).vectors);  // dropped; another load runs
    cache.publish("p", vectors_of(c.asked, 1));
    EXPECT_TRUE(cache.lookup("p", c.asked).vectors);
    ASSERT_TRUE(cache.lookup("p", at(5)).load);
    cache.publish("p", vectors_of(at(5), 3));
  }
}

TEST(VectorCache, BudgetDropsTheLeastRecentlyUsed) {
  const std::size_t one = vectors_of(at(1), 10)->bytes();
  VectorCache cache(2 * one + one / 2);
  for (const char* project : {"a", "b"}) {
    ASSERT_TRUE(cache.lookup(project, at(1)).load);
    cache.publish(project, vectors_of(at(1), 10));
  }
  EXPECT_TRUE(cache.lookup("a", at(1)).vectors);  // a used last
  ASSERT_TRUE(cache.lookup("c", at(1)).load);
  cache.publish("c", vectors_of(at(1), 10));
  EXPECT_EQ(cache.kept_bytes(), 2 * one);
  EXPECT_TRUE(cache.lookup("a", at(1)).vectors);
  EXPECT_TRUE(cache.lookup("c", at(1)).vectors);
  EXPECT_TRUE(cache.lookup("b", at(1)).load);
  cache.abandon("b");
  // Larger than the whole budget: not kept, and not loaded again for that
  // version and stamp.
  ASSERT_TRUE(cache.lookup("big", at(1)).load);
  cache.publish("big", vectors_of(at(1), 100));
  EXPECT_FALSE(cache.lookup("big", at(1)).load);
  EXPECT_TRUE(cache.lookup("big", at(1, 1)).load);
  cache.abandon("big");
  EXPECT_TRUE(cache.lookup("big", at(2)).load);
  EXPECT_EQ(cache.kept_bytes(), 2 * one);
}

}  // namespace vector_cache_test
}  // namespace ormelk::db
