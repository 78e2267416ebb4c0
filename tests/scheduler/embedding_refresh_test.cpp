/*
 * Runs the job that gives stored memories their missing embeddings, using a fake embedder in place
 * of a model. The job is a coroutine, so each run goes through block_on on a small runtime and
 * yields counts or an error text. A memory that cannot be embedded or stored is counted and
 * logged, and the next run finds it again. Only a failing query ends the job with an error.
 */
#include "scheduler/embedding_refresh.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/test_db.hpp"
#include "runtime/runtime.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::scheduler {
namespace embedding_refresh_test {

using db::test::column0;
using testing::add_memory;

// Holds the database, the runtime and the record of embedded texts for a test. That record grows
// from run to run until the test clears it.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    t.with([](SQLite::Database& c) {
      testing::add_project(c, "p");
      testing::add_project(c, "q");
      testing::add_session(c, "s", "p");
      testing::add_session(c, "t", "q");
    });
  }

  std::int64_t memory(const std::string& title, const std::string& content,
                      const std::string& state = "new", const std::string& project = "p") {
    return t.with([&](SQLite::Database& c) {
      // The session follows the project, because s was created under p and t under q.
      return add_memory(c, {.project = project,
                            .session = project == "p" ? "s" : "t",
                            .title = title,
                            .content = content,
                            .state = state});
    });
  }

  // A run with an embedder that records its texts and fails on "bad".
  std::variant<EmbeddingRefreshStats, std::string> run(std::uint64_t batch = 100) {
    ai::MemoryEmbedder embed =
        [this](const std::string& text) -> std::variant<std::vector<float>, std::string> {
      // The runtime has two workers, so the lock keeps the record intact even if texts were
      // embedded on both at once.
      std::lock_guard lock(mutex);
      texts.push_back(text);
      if (text.find("bad") != std::string::npos) return std::string("no vector");
      // 384 floats of 4 bytes each, which is why the stored vector is later expected to be 1536
      // bytes long.
      return std::vector<float>(384, 0.5f);
    };
    // block_on returns after the job has ended, so the embedder's reference to this fixture stays
    // valid throughout.
    return rt.block_on(refresh_missing_embeddings(t.db, "p", batch, std::move(embed)));
  }

  std::vector<std::string> rows(const std::string& sql) {
    return t.with([&](SQLite::Database& c) { return column0(c, sql); });
  }

  db::test::TempDatabase t;
  runtime::Runtime rt{2};
  std::mutex mutex;
  std::vector<std::string> texts;
};

TEST_F(Refresh, EmbedsWhatIsMissingAndCountsFailures) {
  const auto plain = memory("a", "b");
  const auto has = memory("has", "vector");
  memory("removed", "x", "removed");
  const auto bad = memory("bad", "text");
  const auto refused = memory("store", "refused");
  memory("other", "project", "new", "q");
  t.with([&](SQLite::Database& c) {
    // A one-byte placeholder is enough to make this memory count as embedded, and its unchanged
    // length later proves it was not overwritten.
    c.exec("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (" + std::to_string(has) +
           ", x'00')");
    c.exec("CREATE TRIGGER refuse BEFORE INSERT ON memory_embeddings WHEN new.memory_id = " +
           std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  ::testing::internal::CaptureStderr();
  auto result = run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<EmbeddingRefreshStats>(result));
  const auto stats = std::get<EmbeddingRefreshStats>(result);
  // Of the six memories, one has a vector, one is removed and one belongs to another project. That
  // leaves three: the first succeeds, one fails in the embedder and one in the insert.
  EXPECT_EQ(stats.missing, 3u);
  EXPECT_EQ(stats.embedded, 1u);
  EXPECT_EQ(stats.failed, 2u);
  // The embedder sees title and content joined by a line break, oldest row first. The text whose
  // insert is refused is here too, since storing comes after embedding.
  EXPECT_EQ(texts, (std::vector<std::string>{"a\nb", "bad\ntext", "store\nrefused"}));
  EXPECT_EQ(
      rows("SELECT memory_id || ':' || length(embedding) FROM memory_embeddings ORDER BY 1"),
      (std::vector<std::string>{std::to_string(plain) + ":1536", std::to_string(has) + ":1"}));
  EXPECT_NE(log.find("Failed to embed memory " + std::to_string(bad) + ": no vector"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("Failed to store embedding for memory " + std::to_string(refused) + ": refused"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;

  // The failures are found again; the embedded memory is not.
  texts.clear();
  result = run();
  EXPECT_EQ(std::get<EmbeddingRefreshStats>(result).missing, 2u);
}

TEST_F(Refresh, BatchesOfAHundred) {
  for (int i = 0; i < 250; ++i) memory("m" + std::to_string(i), "c");
  std::vector<std::uint64_t> embedded;
  for (int round = 0; round < 4; ++round) {
    // Each run takes at most 100 memories that still lack a vector, so 250 need three runs, and
    // the fourth shows that none are left.
    embedded.push_back(std::get<EmbeddingRefreshStats>(run()).embedded);
  }
  EXPECT_EQ(embedded, (std::vector<std::uint64_t>{100, 100, 50, 0}));
}

TEST_F(Refresh, QueryFailure) {
  // Renaming the table breaks the query for missing vectors, so the error is returned as text and
  // no counts are given.
  t.with([](SQLite::Database& c) { c.exec("ALTER TABLE memory_embeddings RENAME TO gone"); });
  auto result = run();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result),
            "Failed to prepare query: no such table: memory_embeddings");
}

}  // namespace embedding_refresh_test
}  // namespace ormelk::scheduler
