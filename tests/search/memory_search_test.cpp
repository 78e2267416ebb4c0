// Full-text search, browse and touch over a real database: the match rule,
// the filters, the expressions the engine rejects, and the access counters.
#include "search/memory_search.hpp"

#include <gtest/gtest.h>

#include <array>

#include "base/error.hpp"
#include "db/database.hpp"
#include "search_seed.hpp"

namespace ormelk::search {
namespace memory_search_test {

using test::ids_of;
using test::SearchDb;
using testing::MemoryRow;

// Searches on the writer connection with defaults of project "p", every kind and a limit of 20, so
// each test spells out only the argument it varies.
std::vector<Memory> fts(SearchDb& d, const std::string& query, std::uint64_t limit = 20,
                        std::vector<MemoryType> types = {}, const std::string& project = "p") {
  return fts_search_memories(*d.t.db->writer, query, project, types, limit);
}

TEST(FtsSearchMemories, WordsArePrefixesInAnyColumnWithinTheProject) {
  SearchDb d;
  const auto both = d.add({.title = "alphabet soup", .content = "betamax"});
  const auto one = d.add({.title = "alpha only"});
  d.add({.title = "alpha beta", .state = "removed"});
  d.add({.project = "q", .title = "alpha beta"});
  const auto in_tags = d.add({.title = "t", .content = "alpha"});
  // The later hit on "betatag" needs the full-text index to follow this UPDATE, not just inserts.
  d.exec("UPDATE memories SET tags = '[\"betatag\"]' WHERE id = " + std::to_string(in_tags));

  // Each word must match, but in whichever column: `both` has one in the title and one in the
  // content, `in_tags` one in the content and one in the tags. `one` lacks "beta", and the removed
  // row and the row of "q" hold both words yet stay out.
  auto found = ids_of(fts(d, "alpha beta"));
  // Sorted by id because this check is about which rows match, not how they rank.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::int64_t>{both, in_tags}));
  EXPECT_EQ(ids_of(fts(d, "  alpha  ")).size(), 3U);
  EXPECT_TRUE(fts(d, "alpha", 0).empty());
  EXPECT_EQ(fts(d, "alpha", 1).size(), 1U);
  // A column prefix narrows the word to that column, so of the three "alpha" rows only the title
  // "alpha only" remains.
  EXPECT_EQ(ids_of(fts(d, "title:only")), std::vector<std::int64_t>{one});
  (void)one;
}

TEST(FtsSearchMemories, RejectedExpressionsGiveNothing) {
  SearchDb d;
  // The title contains it's, x.y and foo-bar literally, so an empty answer to those queries cannot
  // be put down to missing text.
  d.add({.title = "alpha it's x.y foo-bar"});
  for (const char* query :
       {"", "   ", "\"alpha", "it's", "x.y", "foo-bar", "alpha*", "AND", "nosuch:alpha"}) {
    // The inner expectation catches rows that come back, the outer one an exception; both print
    // the query.
    EXPECT_NO_THROW(EXPECT_TRUE(fts(d, query).empty()) << query) << query;
  }
}

TEST(FtsSearchMemories, KindFilter) {
  SearchDb d;
  const auto decision = d.add({.title = "alpha", .memory_type = "decision"});
  const auto fact = d.add({.title = "alpha", .memory_type = "fact"});
  d.add({.title = "alpha", .memory_type = "task"});
  const std::vector<MemoryType> kinds{MemoryType::Decision, MemoryType::Fact};
  auto found = ids_of(fts(d, "alpha", 30, kinds));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::int64_t>{decision, fact}));
  // A kind given twice still returns its one row once.
  EXPECT_EQ(fts(d, "alpha", 30, {MemoryType::Fact, MemoryType::Fact}).size(), 1U);
}

TEST(FtsSearchMemories, HugeLimitIsClampedAndBadRowsSkipped) {
  SearchDb d;
  d.add({.title = "alpha"});
  const auto bad = d.add({.title = "alpha two"});
  // SQLite stores this text even in a numeric column, so the row still matches "alpha" but its
  // confidence cannot be read as a number. The search must drop that row and return the other, not
  // fail as a whole.
  d.exec("UPDATE memories SET confidence = 'high' WHERE id = " + std::to_string(bad));
  // SQLite integers are signed 64-bit, so the largest unsigned limit cannot be bound as it stands.
  EXPECT_EQ(fts(d, "alpha", UINT64_MAX).size(), 1U);
}

TEST(FtsSearchMemories, PrepareFailureNamesTheStep) {
  SearchDb d;
  d.exec("DROP TABLE memories_fts");
  try {
    fts(d, "alpha");
    FAIL() << "no error";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Database);
    // `rfind` from position 0 is a prefix test: only the start of the message is fixed, whatever
    // SQLite adds after it.
    EXPECT_EQ(e.detail().rfind("Failed to prepare search query: no such table", 0), 0U)
        << e.detail();
  }
}

TEST(BrowseMemories, MostConfidentThenNewest) {
  SearchDb d;
  const auto low = d.add({.title = "a", .confidence = 0.8});
  const auto old_high = d.add({.title = "b", .confidence = 0.9});
  const auto new_high =
      d.add({.title = "c", .confidence = 0.9, .extracted_at = "2026-02-01T00:00:00+00:00"});
  // This row and the one of "q" have the highest confidence, so either would come first if the
  // state or project filter let it through.
  d.add({.title = "d", .state = "removed", .confidence = 1.0});
  d.add({.project = "q", .title = "e", .confidence = 1.0});
  const auto task = d.add({.title = "f", .confidence = 0.1, .memory_type = "task"});

  auto& writer = *d.t.db->writer;
  // No kinds means no kind filter, so the task is listed too. The two rows at 0.9 are ordered by
  // `extracted_at`, newest first, ahead of 0.8 and 0.1.
  EXPECT_EQ(ids_of(browse_memories(writer, "p", {}, 10)),
            (std::vector<std::int64_t>{new_high, old_high, low, task}));
  EXPECT_EQ(ids_of(browse_memories(writer, "p", {}, 2)),
            (std::vector<std::int64_t>{new_high, old_high}));
  const std::array kinds{MemoryType::Task};
  EXPECT_EQ(ids_of(browse_memories(writer, "p", kinds, 10)), std::vector<std::int64_t>{task});
  EXPECT_TRUE(browse_memories(writer, "p", {}, 0).empty());
}

TEST(TouchMemories, CountsAndStampsTogether) {
  SearchDb d;
  const auto a = d.add({.title = "a", .access_count = 3});
  const auto b = d.add({.title = "b"});
  const auto c = d.add({.title = "c"});

  // An empty list is accepted and stamps no row.
  touch_memories(*d.t.db, std::span<const std::int64_t>{});
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM memories WHERE last_accessed_at IS NOT NULL"), 0);

  // No memory has id 999; it is passed over without an error and the other two are still counted.
  const std::vector<std::int64_t> ids{a, c, 999};
  touch_memories(*d.t.db, ids);
  EXPECT_EQ(d.scalar("SELECT access_count FROM memories WHERE id = " + std::to_string(a)), 4);
  EXPECT_EQ(d.scalar("SELECT access_count FROM memories WHERE id = " + std::to_string(b)), 0);
  EXPECT_EQ(d.scalar("SELECT access_count FROM memories WHERE id = " + std::to_string(c)), 1);
  // One distinct value means `a` and `c` share a stamp. In LIKE, each underscore stands for
  // exactly one character and the percent sign allows fractions of a second before the offset.
  EXPECT_EQ(d.scalar("SELECT COUNT(DISTINCT last_accessed_at) FROM memories "
                     "WHERE last_accessed_at LIKE '____-__-__T__:__:__%+00:00'"),
            1);
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM memories WHERE last_accessed_at IS NULL"), 1);
}

TEST(TouchMemories, ManyIdsAllOrNone) {
  SearchDb d;
  const std::vector<std::int64_t> ids = d.add_many(1200);
  touch_memories(*d.t.db, ids);
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM memories WHERE access_count = 1"), 1200);

  // A failure in the last batch leaves the earlier batches unchanged too.
  d.exec("CREATE TRIGGER refuse BEFORE UPDATE ON memories WHEN OLD.id = " +
         std::to_string(ids.back()) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger refuses only the last id, so updates made before it must be rolled back; any that
  // survived would read 2 and lower the count of rows at 1.
  try {
    touch_memories(*d.t.db, ids);
    FAIL() << "no error";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.detail(), "Failed to track memory access: refused");
  }
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM memories WHERE access_count = 1"), 1200);
  // The connection is usable afterwards (no transaction left open).
  touch_memories(*d.t.db, std::vector<std::int64_t>{ids.front()});
  // One from the first touch, nothing from the refused one, one from the last.
  EXPECT_EQ(d.scalar("SELECT access_count FROM memories WHERE id = " + std::to_string(ids[0])), 2);
}

}  // namespace memory_search_test
}  // namespace ormelk::search
