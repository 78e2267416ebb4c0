// An earlier backup restored into the live database file while the service
// runs (as `sqlite3 dovra.db ".restore backup.db"` does) takes the vector
// version back; changes then bring it to the number the kept vectors were
// loaded at, with other contents. The hybrid search answers what a freshly
// opened database answers all along, and the next change is patched onto
// what the database holds, not onto the vectors kept before the restore.
#include <gtest/gtest.h>

#include <cmath>

#include "db/database.hpp"
#include "search/hybrid_search.hpp"
#include "search_seed.hpp"

namespace ormelk::search {
namespace restored_backup_test {

using embeddings::EmbeddingVector;
using embeddings::TextResult;
using test::SearchDb;

// A vector at `cosine` to the query (axis 0).
std::vector<float> at_cosine(float cosine) {
  return {cosine, std::sqrt(1.0F - cosine * cosine), 0.0F, 0.0F};
}

// What the search answers: each memory's id and state, best first. A query
// that matches no text, so the order is the vector ranking's.
std::vector<std::string> answer(const db::Database& db) {
  const QueryEmbedder embed = [](std::string_view) {
    return TextResult<EmbeddingVector>::success(at_cosine(1.0F));
  };
  std::vector<std::string> out;
  for (const Memory& m : hybrid_search_memories(db, "zzz", "p", {}, 10, embed)) {
    out.push_back(std::to_string(m.id) + " " + m.state);
  }
  return out;
}

// The search on `d` against a fresh start on the same file (after it, since
// a start brings the file's layout up to date).
void expect_fresh_answer(SearchDb& d, const char* when) {
  SCOPED_TRACE(when);
  const std::vector<std::string> got = answer(*d.t.db);
  const auto fresh = db::open_database(d.t.dir / "dovra.db");
  EXPECT_EQ(got, answer(*fresh));
  EXPECT_EQ(got.size(), 10U);
  for (const std::string& memory : got) EXPECT_EQ(memory.find("removed"), std::string::npos);
}

TEST(RestoredBackup, SearchesAnswerAsAFreshStartAlsoAtTheKeptVersionNumber) {
  struct Case {
    const char* name;
    bool search_while_lower;  // a search between the restore and the later changes
    int raises_past;          // raises beyond the kept version number
  };
  const Case cases[] = {
      {"version equal again", false, 0},
      {"version past the kept one", false, 1},
      {"searched while lower, then equal again", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchDb d;
    const std::filesystem::path file = d.t.dir / "dovra.db";
    const std::filesystem::path backup = d.t.dir / "backup.db";
    auto version = [&] { return d.scalar("SELECT version FROM memory_vector_version"); };
    auto add = [&](const std::string& title, float cosine) {
      const std::int64_t id = d.add({.title = title});
      d.embed(id, at_cosine(cosine));
      return id;
    };
    auto remove = [&](const std::vector<std::int64_t>& ids) {
      for (const std::int64_t id : ids) {
        d.exec("UPDATE memories SET state = 'removed' WHERE id = " + std::to_string(id));
      }
    };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(add("m" + std::to_string(i), 0.95F - 0.03F * i));
    expect_fresh_answer(d, "loaded");
    {
      SQLite::Database live(file.string(), SQLite::OPEN_READONLY);
      live.backup(backup.string().c_str(), SQLite::Database::Save);
    }

    // The best three removed, three better ones added: patched.
    remove({ids[0], ids[1], ids[2]});
    for (int i = 0; i < 3; ++i) add("new" + std::to_string(i), 0.99F - 0.001F * i);
    expect_fresh_answer(d, "patched");
    const std::int64_t kept = version();

    {
      SQLite::Database live(file.string(), SQLite::OPEN_READWRITE);
      live.backup(backup.string().c_str(), SQLite::Database::Load);
    }
    ASSERT_EQ(version(), kept - 6);
    if (c.search_while_lower) expect_fresh_answer(d, "restored");

    // Three others removed, and memories added (with the ids the three
    // added before had) until the version is back at the kept number.
    remove({ids[3], ids[4], ids[5]});
    int added = 0;
    while (version() < kept + c.raises_past) add("late" + std::to_string(added++), 0.1F);
    ASSERT_EQ(version(), kept + c.raises_past);
    expect_fresh_answer(d, "changed after the restore");

    d.exec("UPDATE memories SET confidence = 0.3 WHERE id = " + std::to_string(ids[10]));
    expect_fresh_answer(d, "one change later");
  }
}

// A backup written before the version had its stamp: the searches read its
// rows directly (nothing is kept) until a start brings its layout up to date.
TEST(RestoredBackup, ABackupFromBeforeStampsIsReadRowByRow) {
  SearchDb d;
  const std::filesystem::path file = d.t.dir / "dovra.db";
  const std::filesystem::path backup = d.t.dir / "backup.db";
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(d.add({.title = "m" + std::to_string(i)}));
    d.embed(ids.back(), at_cosine(0.95F - 0.03F * i));
  }
  {
    SQLite::Database live(file.string(), SQLite::OPEN_READONLY);
    live.backup(backup.string().c_str(), SQLite::Database::Save);
    SQLite::Database old(backup.string(), SQLite::OPEN_READWRITE);
    for (const char* trigger : {"memory_embeddings_version_ai", "memory_embeddings_version_au",
                                "memory_embeddings_version_ad", "memories_vector_version_ai",
                                "memories_vector_version_au", "memories_vector_version_ad"}) {
      old.exec(std::string("DROP TRIGGER ") + trigger);
    }
    old.exec("ALTER TABLE memory_vector_version DROP COLUMN stamp");
    old.exec("ALTER TABLE memory_vector_changes DROP COLUMN prior_stamp");
  }
  expect_fresh_answer(d, "loaded");
  d.exec("UPDATE memories SET state = 'removed' WHERE id IN (" + std::to_string(ids[0]) + ", " +
         std::to_string(ids[1]) + ")");
  expect_fresh_answer(d, "patched");
  {
    SQLite::Database live(file.string(), SQLite::OPEN_READWRITE);
    live.backup(backup.string().c_str(), SQLite::Database::Load);
  }
  const std::vector<std::string> restored = answer(*d.t.db);
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(restored.front(), std::to_string(ids[0]) + " new");
  expect_fresh_answer(d, "restored");
}

}  // namespace restored_backup_test
}  // namespace ormelk::search
