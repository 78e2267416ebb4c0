/*
 * Runs the duplicate cleanup for memories and for skills on a temporary database and reads the
 * tables back. Both jobs return either counts of scanned and removed rows or an error text, and
 * the older of two similar rows is expected to stay. Duplicate memories are only marked as
 * removed, while duplicate skills are deleted after their session links pass to the kept skill.
 * Triggers and renamed tables provoke failures part of the way through.
 */
#include "scheduler/cleanup_jobs.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "ai/similarity/word_sets.hpp"
#include "db/test_db.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::scheduler {
namespace cleanup_jobs_test {

using db::test::column0;
using db::test::fts_intact;
using testing::add_memory;
using testing::add_project;
using testing::add_session;

// Word lists whose similarities are known: B shares 9 of 11 words with A
// and with C, C only 8 of 12 with A.
const std::string kA = "apple lemon mango peach grape melon kiwi plum guava papaya";
const std::string kB = "apple lemon mango peach grape melon kiwi plum guava quince";
const std::string kC = "lemon mango peach grape melon kiwi plum guava quince durian";

// The database sits behind a pointer so that a test can replace it halfway through with reset()
// and start again from empty tables.
class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // A new empty database with projects p and q and sessions s1 to s3 of p.
  void reset() {
    t = std::make_unique<db::test::TempDatabase>();
    t->with([](SQLite::Database& c) {
      add_project(c, "p");
      add_project(c, "q");
      add_session(c, "s1", "p");
      add_session(c, "s2", "p");
      add_session(c, "s3", "p");
    });
  }

  // Memories of project p with the same text as title and content, one day
  // apart in the given order; their ids.
  std::vector<std::int64_t> memories(const std::vector<std::string>& texts,
                                     const std::string& project = "p") {
    return t->with([&](SQLite::Database& c) {
      std::vector<std::int64_t> ids;
      int day = 1;
      for (const auto& text : texts) {
        // Each row is a day younger than the one before, so list order, id order and age order
        // agree and the first text is the one expected to be kept.
        ids.push_back(add_memory(c, {.project = project,
                                     .session = "s1",
                                     .title = text,
                                     .content = text,
                                     .extracted_at = "2026-01-" + two(day++) + "T00:00:00+00:00"}));
      }
      return ids;
    });
  }

  // The day sets the age of the skill. The session is the one stored in the skill's own row; links
  // in skill_sessions are added separately by the test that needs them.
  std::int64_t skill(const std::string& name, const std::string& description,
                     const std::string& session, int day) {
    return t->with([&](SQLite::Database& c) {
      SQLite::Statement s(c,
                          "INSERT INTO skills (project_id, session_id, name, description, "
                          "extracted_at) VALUES ('p', ?, ?, ?, ?)");
      s.bind(1, session);
      s.bind(2, name);
      s.bind(3, description);
      s.bind(4, "2026-01-" + two(day) + "T00:00:00+00:00");
      s.exec();
      // The last row id belongs to the connection, so it is read in the same call as the insert.
      return c.getLastInsertRowid();
    });
  }

  std::vector<std::string> rows(const std::string& sql) {
    return t->with([&](SQLite::Database& c) { return column0(c, sql); });
  }

  std::variant<DuplicateCleanupStats, std::string> clean_memories(double threshold = 0.75,
                                                                  std::uint64_t batch = 500) {
    return t->with(
        [&](SQLite::Database& c) { return cleanup_duplicate_memories(c, "p", threshold, batch); });
  }

  // Pads to two digits, 3 to "03" and 12 to "12", so that timestamps built from it also sort by
  // age when compared as text.
  static std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  std::unique_ptr<db::test::TempDatabase> t;
};

TEST_F(Cleanup, ChainKeepsTheOldestAndComparesOnlyWithKeptRows) {
  // Confirms the premise before the job runs. As plain ratios, 9 of 11 is about 0.82 and 8 of 12
  // about 0.67, on either side of 0.75, so a change in the measure fails here and not in the
  // counts below.
  ASSERT_GE(ai::memory_similarity(kA, kA, kB, kB), 0.75);
  ASSERT_GE(ai::memory_similarity(kB, kB, kC, kC), 0.75);
  ASSERT_LT(ai::memory_similarity(kA, kA, kC, kC), 0.75);
  // A is kept and B goes because it resembles A. C resembles only B, which is no longer a
  // candidate, so C stays. Comparing with removed rows as well would take C too.
  const auto abc = memories({kA, kB, kC});
  t->with([&](SQLite::Database& c) {
    c.exec("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (" +
           std::to_string(abc[1]) + ", x'00')");
  });
  auto result = clean_memories();
  // The error text is streamed only when the assertion fails, so the string is not asked for while
  // the variant holds the counts.
  ASSERT_TRUE(std::holds_alternative<DuplicateCleanupStats>(result))
      << std::get<std::string>(result);
  EXPECT_EQ(std::get<DuplicateCleanupStats>(result).scanned, 3u);
  EXPECT_EQ(std::get<DuplicateCleanupStats>(result).removed, 1u);
  EXPECT_EQ(rows("SELECT state FROM memories ORDER BY id"),
            (std::vector<std::string>{"new", "removed", "new"}));
  // The row and its vector stay; the full-text index follows the update.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_embeddings"), std::vector<std::string>{"1"});
  EXPECT_TRUE(t->with([](SQLite::Database& c) { return fts_intact(c, "memories_fts"); }));

  // A second run reads only the survivors and finds nothing more.
  result = clean_memories();
  // A and C remain to be read, since the row marked as removed no longer counts.
  EXPECT_EQ(std::get<DuplicateCleanupStats>(result).scanned, 2u);
  EXPECT_EQ(std::get<DuplicateCleanupStats>(result).removed, 0u);
}

TEST_F(Cleanup, ThresholdsBatchesAndStates) {
  struct Case {
    const char* what;
    double threshold;
    std::uint64_t batch;
    std::uint64_t scanned, removed;
  };
  // Four rows qualify in each case. At the exact similarity of A and B, both B and the second A
  // go. Above 1 even the exact copy stays. A batch of 2 reads just A and B and removes B. The
  // largest unsigned value would turn into -1 if merely converted to a signed number, yet must
  // still cover all four rows.
  const Case cases[] = {
      {"equal to the threshold counts", ai::memory_similarity(kA, kA, kB, kB), 500, 4, 2},
      {"above 1 removes nothing", 1.01, 500, 4, 0},
      {"batch of the two oldest", 0.75, 2, 2, 1},
      {"batch above the signed range means all", 0.75, std::numeric_limits<std::uint64_t>::max(), 4,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs fresh rows, because the case before it has already marked some of them as
    // removed.
    reset();
    // A, B (~A), the same A again (~A), and an unrelated row; a removed copy
    // of A and another project's copy are never read.
    memories({kA, kB, kA, "totally different words here"});
    t->with([](SQLite::Database& c) {
      // Older than every other row, so if it were read it would become the kept one, and the live
      // A would be counted as its duplicate.
      add_memory(c, {.project = "p",
                     .session = "s1",
                     .title = kA,
                     .content = kA,
                     .state = "removed",
                     .extracted_at = "2025-01-01T00:00:00+00:00"});
    });
    memories({kA}, "q");
    auto result = clean_memories(c.threshold, c.batch);
    ASSERT_TRUE(std::holds_alternative<DuplicateCleanupStats>(result));
    EXPECT_EQ(std::get<DuplicateCleanupStats>(result).scanned, c.scanned);
    EXPECT_EQ(std::get<DuplicateCleanupStats>(result).removed, c.removed);
  }
  reset();
  auto empty = clean_memories();
  // A project without memories gives zero counts, not an error.
  EXPECT_EQ(std::get<DuplicateCleanupStats>(empty).scanned, 0u);
}

TEST_F(Cleanup, FailureOnTheThirdOfFiveRemovals) {
  // Six equal texts: the first is kept and five are to be removed. Index 3 is the third of those,
  // so two removals come before the refusal.
  const auto ids = memories({kA, kA, kA, kA, kA, kA});
  t->with([&](SQLite::Database& c) {
    c.exec("CREATE TRIGGER refuse BEFORE UPDATE ON memories WHEN old.id = " +
           std::to_string(ids[3]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  auto result = clean_memories();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result),
            "Failed to remove duplicate " + std::to_string(ids[3]) + ": refused");
  // The job stops at the refused row. The two removals before it stay in force and the two rows
  // after it are not touched, so a failure does not undo earlier work.
  EXPECT_EQ(rows("SELECT state FROM memories ORDER BY id"),
            (std::vector<std::string>{"new", "removed", "removed", "new", "new", "new"}));
  EXPECT_TRUE(t->with([](SQLite::Database& c) { return fts_intact(c, "memories_fts"); }));
}

TEST_F(Cleanup, QueryFailures) {
  // With the table renamed, the job fails while preparing its query, before it has read or changed
  // a row.
  t->with([](SQLite::Database& c) { c.exec("ALTER TABLE skills RENAME TO skills_gone"); });
  auto skills =
      t->with([](SQLite::Database& c) { return cleanup_duplicate_skills(c, "p", 0.8, 500); });
  ASSERT_TRUE(std::holds_alternative<std::string>(skills));
  EXPECT_EQ(std::get<std::string>(skills), "Failed to prepare query: no such table: skills");
}

TEST_F(Cleanup, SkillDuplicatesLeaveTheirSessionsToTheKeptSkill) {
  const std::string d = "Run the migration then restart the service and check the logs";
  const auto kept = skill("Deploy release", d, "s1", 1);
  const auto dup = skill("Deploy a release", d, "s2", 2);
  const auto other = skill("Write docs", "Describe the public headers in plain words", "s3", 3);
  t->with([&](SQLite::Database& c) {
    const auto k = std::to_string(kept), u = std::to_string(dup);
    // The duplicate is linked to s1, s2 and s3 and the kept skill already to s1. Moving the links
    // must add s2 and s3 and cope with s1 being there already.
    c.exec("INSERT INTO skill_sessions (skill_id, session_id) VALUES (" + k + ", 's1'), (" + u +
           ", 's2'), (" + u + ", 's3'), (" + u + ", 's1')");
    c.exec("INSERT INTO skill_embeddings (skill_id, embedding) VALUES (" + u + ", x'00'), (" + k +
           ", x'00')");
  });
  auto result =
      t->with([](SQLite::Database& c) { return cleanup_duplicate_skills(c, "p", 0.8, 500); });
  ASSERT_TRUE(std::holds_alternative<SkillCleanupStats>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<SkillCleanupStats>(result).scanned, 3u);
  EXPECT_EQ(std::get<SkillCleanupStats>(result).removed, 1u);
  // Unlike a duplicate memory, the duplicate skill is gone from its table, and its vector goes
  // with it.
  EXPECT_EQ(rows("SELECT id FROM skills ORDER BY id"),
            (std::vector<std::string>{std::to_string(kept), std::to_string(other)}));
  // Three links remain of the four: the shared session s1 appears once.
  EXPECT_EQ(rows("SELECT skill_id || ' ' || session_id FROM skill_sessions ORDER BY 1"),
            (std::vector<std::string>{std::to_string(kept) + " s1", std::to_string(kept) + " s2",
                                      std::to_string(kept) + " s3"}));
  EXPECT_EQ(rows("SELECT skill_id FROM skill_embeddings"),
            std::vector<std::string>{std::to_string(kept)});
  EXPECT_TRUE(t->with([](SQLite::Database& c) { return fts_intact(c, "skills_fts"); }));
}

TEST_F(Cleanup, FailedSkillDeleteEndsTheJob) {
  const std::string d = "Run the migration then restart the service and check the logs";
  skill("Deploy release", d, "s1", 1);
  const auto second = skill("Deploy release", d, "s2", 2);
  const auto third = skill("Deploy release", d, "s3", 3);
  // The trigger refuses only the third skill, so the deletion of the second one succeeds first.
  t->with([&](SQLite::Database& c) {
    c.exec("CREATE TRIGGER refuse BEFORE DELETE ON skills WHEN old.id = " + std::to_string(third) +
           " BEGIN SELECT RAISE(ABORT, 'kept'); END");
  });
  auto result =
      t->with([](SQLite::Database& c) { return cleanup_duplicate_skills(c, "p", 0.8, 500); });
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result),
            "Failed to delete duplicate skill " + std::to_string(third) + ": kept");
  // The second skill stays deleted although the job as a whole reports an error.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM skills WHERE id = " + std::to_string(second)),
            std::vector<std::string>{"0"});
}

}  // namespace cleanup_jobs_test
}  // namespace ormelk::scheduler
