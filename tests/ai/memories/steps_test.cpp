/*
 * Checks the database steps around extracting memories from a session: deciding whether a session
 * is due, building its transcript, spotting duplicates and inserting a memory. The fixture locks
 * one connection for the whole life of a test and passes it to each step directly. Seeding and the
 * steps therefore see the same data without further locking. Failures come back as strings inside
 * a variant, so the tests compare their text.
 */
#include "ai/memories/steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "db/test_db.hpp"
#include "support/memory_fixture.hpp"

namespace {

using namespace ormelk::testing;
using ormelk::ai::find_existing_memories;
using ormelk::ai::insert_memory;
using ormelk::ai::load_memory_transcript;
using ormelk::ai::LoadedTranscript;
using ormelk::ai::read_memory_extraction_status;
using ormelk::db::test::scalar;

class MemorySteps : public ::testing::Test {
 protected:
  void SetUp() override {
    add_project(c(), "p1");
    add_project(c(), "p2");
    add_session(c(), "s1", "p1");
    add_session(c(), "s2", "p2");
  }
  SQLite::Database& c() { return guard.connection(); }
  void exec(const std::string& sql) { c().exec(sql); }

  // Must stay declared before guard: the guard's initialiser uses t.db, and members are destroyed
  // in reverse order, so the lock is given up before the database goes away.
  ormelk::db::test::TempDatabase t;
  ormelk::db::ConnectionGuard guard = ormelk::db::lock_connection(*t.db);
};

TEST_F(MemorySteps, ExtractionStatus) {
  struct Case {
    // This and the next member are pieces of SQL pasted into the UPDATE, so text carries its own
    // quotes and NULL is a real null.
    const char* stamp;  // memories_extracted_at
    const char* extracted_count;
    int message_count;
    bool skip;
  };
  // With a stamp, a session is skipped while fewer than 25 messages are new: 124 - 100 = 24 skips
  // and 125 - 100 = 25 does not. The difference may be negative, as in 40 - 100 = -60, and still
  // skips. Without a stamp the counts do not matter.
  const Case cases[] = {
      {"NULL", "100", 100, false},  // never extracted
      {"NULL", "0", 0, false},
      {"'2026-01-01 10:00:00'", "100", 124, true},
      {"'2026-01-01 10:00:00'", "100", 125, false},
      {"'2026-01-01 10:00:00'", "NULL", 24, true},  // NULL count reads as 0
      {"'2026-01-01 10:00:00'", "NULL", 25, false},
      {"'2026-01-01 10:00:00'", "100", 40, true},  // fewer than before
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.stamp) + " " + k.extracted_count + " " +
                 std::to_string(k.message_count));
    exec(std::string("UPDATE sessions SET memories_extracted_at = ") + k.stamp +
         ", memories_extracted_count = " + k.extracted_count +
         ", message_count = " + std::to_string(k.message_count) + " WHERE id = 's1'");
    EXPECT_EQ(read_memory_extraction_status(c(), "s1"), k.skip);
  }
  EXPECT_FALSE(read_memory_extraction_status(c(), "missing"));
  // A stamp stored as a BLOB cannot be read as text: not skipped.
  exec(
      "UPDATE sessions SET memories_extracted_at = x'35', memories_extracted_count = 0, "
      "message_count = 0 WHERE id = 's1'");
  // Both counts are 0, so a readable stamp would mean a skip (0 < 25). The false result comes from
  // the stamp alone.
  EXPECT_FALSE(read_memory_extraction_status(c(), "s1"));
}

TEST_F(MemorySteps, TranscriptCountsUserAndAssistantLines) {
  // Adds messages 1 to 24 with user and assistant taking turns. The two rows after it would reach
  // the minimum if counted, but roles are compared exactly, so "User" is not "user".
  add_conversation(c(), "s1", 24);
  add_message(c(), "s1", 100, "system", std::string("not counted"));
  add_message(c(), "s1", 101, "User", std::string("not counted"));
  auto loaded = load_memory_transcript(c(), "s1");
  EXPECT_EQ(std::get<std::string>(loaded), "Not enough messages for extraction (24 < 25)");

  // The 25th counted line has no preview, only a tool name. It still counts, and its entry has an
  // empty body followed by the tool line.
  add_message(c(), "s1", 50, "assistant", std::nullopt, std::string("Bash"));
  loaded = load_memory_transcript(c(), "s1");
  ASSERT_TRUE(std::holds_alternative<LoadedTranscript>(loaded));
  // This t hides the fixture's database of the same name for the rest of the test.
  const auto& t = std::get<LoadedTranscript>(loaded);
  EXPECT_EQ(t.project_id, "p1");
  EXPECT_TRUE(t.transcript.starts_with("[1] User\nmessage 1\n\n[2] Assistant\nmessage 2\n\n"));
  EXPECT_TRUE(t.transcript.ends_with("[24] Assistant\nmessage 24\n\n[50] Assistant\n\nTool: Bash"));
}

TEST_F(MemorySteps, TranscriptErrors) {
  EXPECT_EQ(std::get<std::string>(load_memory_transcript(c(), "missing")),
            "Session not found: Query returned no rows");
  // Session s2 exists but has no messages, which is reported as too short rather than as not
  // found.
  EXPECT_EQ(std::get<std::string>(load_memory_transcript(c(), "s2")),
            "Not enough messages for extraction (0 < 25)");
}

TEST_F(MemorySteps, TranscriptPassesOverRowsThatDoNotConvert) {
  add_conversation(c(), "s1", 25);
  // A preview stored as a BLOB does not read as text: that row is left out.
  exec("UPDATE session_messages SET content_preview = x'3132' WHERE sequence_num = 3");
  EXPECT_EQ(std::get<std::string>(load_memory_transcript(c(), "s1")),
            "Not enough messages for extraction (24 < 25)");
}

TEST_F(MemorySteps, DuplicateTest) {
  add_session(c(), "s3", "p1");
  add_memory(c(),
             {"p1", "s1", "Use SQLite WAL mode", "Enable write-ahead logging for the database"});
  add_memory(c(), {"p1", "s1", "Removed one", "gone", "removed"});
  add_memory(c(), {"p2", "s2", "Other project", "x"});
  add_memory(
      c(), {"p1", "s1", "Cache results in Redis", "Results of slow queries are cached", "removed"});
  struct Case {
    const char* title;
    const char* content;
    bool duplicate;
  };
  // An exact title in the same project is enough, removed or not. Otherwise title and content
  // similarity are weighted 0.6 and 0.4 against memories that are not removed. The fifth case
  // shares 3 of 5 title words and 6 of 9 content words: 0.36 + 0.267 = 0.627, too low. With equal
  // content it is 0.36 + 0.4 = 0.76, a duplicate. The last case would also score 0.76 if its
  // removed counterpart were compared.
  const Case cases[] = {
      {"Use SQLite WAL mode", "anything", true},  // same title
      {"use sqlite wal mode", "unrelated words here", false},
      {"Removed one", "new text", true},  // removed memories count by title
      {"Other project", "x", false},      // other project
      {"Using SQLite WAL mode", "Write-ahead logging is enabled for the database",
       false},                                                                         // 0.6267
      {"Using SQLite WAL mode", "Enable write-ahead logging for the database", true},  // 0.76
      {"Cache results in Redis", "x", true},  // removed, but same title
      {"Caching results in Redis", "Results of slow queries are cached",
       false},  // removed: not compared
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.title);
    EXPECT_EQ(std::get<bool>(find_existing_memories(c(), "p1", k.title, k.content)), k.duplicate);
  }
}

TEST_F(MemorySteps, SimilarityComparesTheNewest200Only) {
  // The similar memory is the oldest of 201.
  add_memory(c(),
             {"p1", "s1", "alpha beta gamma", "delta", "new", 0.8, 0, "2025-01-01T00:00:00+00:00"});
  for (int i = 0; i < 200; ++i) {
    add_memory(c(), {"p1", "s1", "filler " + std::to_string(i), "zzz", "new", 0.8, 0,
                     "2026-02-01T00:00:00+00:00"});
  }
  // The extra "s" defeats the exact title test, and stemming takes it off again, so the pair would
  // score 1.0 if compared. Only the limit of 200 keeps the old memory out.
  EXPECT_FALSE(std::get<bool>(find_existing_memories(c(), "p1", "alpha beta gammas", "delta")));
  exec("UPDATE memories SET state = 'removed' WHERE title = 'filler 0'");
  // With one filler removed, 200 memories are left and the oldest is compared. Removed rows are
  // thus filtered out before the limit is applied.
  EXPECT_TRUE(std::get<bool>(find_existing_memories(c(), "p1", "alpha beta gammas", "delta")));
}

TEST_F(MemorySteps, InsertMemory) {
  ormelk::db::NewMemory m{"p1",
                          "s1",
                          "decision",
                          "t",
                          "c",
                          std::nullopt,
                          "[]",
                          1.5,
                          "2026-06-01T10:00:00.5+00:00",
                          std::string("src/a.cpp")};
  const auto id = std::get<std::int64_t>(insert_memory(c(), m));
  EXPECT_EQ(scalar(c(), "SELECT id FROM memories WHERE title = 't'"), id);
  // Joining with || gives NULL as soon as one part is NULL, hence the COALESCE around the absent
  // context. The confidence of 1.5 is stored as given, without being limited to 1.
  EXPECT_EQ(ormelk::db::test::column0(
                c(),
                "SELECT state || is_validated || access_count || tags || confidence || "
                "COALESCE(context, 'none') || file_reference FROM memories"),
            std::vector<std::string>{"new00[]1.5nonesrc/a.cpp"});
  EXPECT_TRUE(ormelk::db::test::fts_intact(c(), "memories_fts"));

  for (const char* type : {"Decision", "bug"}) {
    m.memory_type = type;
    const auto error = std::get<std::string>(insert_memory(c(), m));
    EXPECT_TRUE(error.starts_with("Failed to insert memory: CHECK constraint failed")) << error;
  }
  // Restores a valid type first, so that the unknown session is the only reason left for the
  // insert to fail.
  m.memory_type = "fact";
  m.session_id = "deleted";
  EXPECT_TRUE(
      std::get<std::string>(insert_memory(c(), m)).starts_with("Failed to insert memory: "));
}

}  // namespace
