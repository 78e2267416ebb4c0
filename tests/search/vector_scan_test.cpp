// The vector scan: the kernel's dot products against the plain loop, the
// bounded ranking against rank_scored_ids, and the scan over a real
// database, kept vectors or not, with writes from another connection.
#include "search/vector_scan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "db/search_limit.hpp"
#include "search/fusion.hpp"
#include "search/vector_kernel.hpp"
#include "search_seed.hpp"

namespace ormelk::search {
namespace vector_scan_test {

using test::SearchDb;

std::vector<float> random_values(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(DotBlocks, EachLaneIsThePlainLoopBitForBit) {
  std::mt19937 rng(7);
  for (std::size_t dims : {1, 3, 8, 17, 384}) {
    for (std::size_t blocks : {1, 2, 3}) {
      const std::vector<float> query = random_values(rng, dims);
      std::vector<std::vector<float>> rows;
      std::vector<float> laid(blocks * kVectorLanes * dims);
      for (std::size_t r = 0; r < blocks * kVectorLanes; ++r) {
        rows.push_back(random_values(rng, dims));
        for (std::size_t d = 0; d < dims; ++d) {
          laid[r / kVectorLanes * kVectorLanes * dims + d * kVectorLanes + r % kVectorLanes] =
              rows[r][d];
        }
      }
      std::vector<float> out(blocks * kVectorLanes);
      dot_blocks(query.data(), dims, laid.data(), blocks, out.data());
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const QueryVector q(query);
        const float cosine = cosine_from_dot(out[r], q.norm, vector_norm(rows[r]));
        EXPECT_EQ(bits(cosine), bits(cosine_of_values(q, rows[r])))
            << "dims " << dims << " blocks " << blocks << " row " << r;
        EXPECT_EQ(bits(cosine),
                  bits(cosine_similarity(q, embeddings::encode_embedding_blob(rows[r]))));
      }
    }
  }
}

TEST(TopScored, RanksAsRankScoredIds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<float>> tables = {
      {0.5F, 0.1F, 0.9F, 0.5F, nan, 0.5F},
      {nan, -inf, nan, -inf, 0.0F, -0.0F, 0.0F},
      {1.0F, 1.0F, 1.0F, 1.0F},
      {},
  };
  for (const auto& scores : tables) {
    std::vector<ScoredId> rows;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      rows.push_back({scores[i], static_cast<std::int64_t>(100 + i)});
    }
    for (std::uint64_t keep : {0U, 1U, 2U, 3U, 5U, 100U}) {
      TopScored top(keep);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        top.offer(rows[i].score, rows[i].id, static_cast<std::int64_t>(i));
      }
      std::vector<std::int64_t> got, want;
      for (const ScoredId& s : top.take()) got.push_back(s.id);
      for (const ScoredId& s : rank_scored_ids(rows, keep)) want.push_back(s.id);
      EXPECT_EQ(got, want) << "keep " << keep << " of " << rows.size();
    }
  }
}

constexpr std::size_t kDims = 4;

std::vector<float> at_cosine(float cosine) {
  return {cosine, std::sqrt(1.0F - cosine * cosine), 0.0F, 0.0F};
}

std::vector<std::int64_t> ids(const std::vector<ScoredId>& scored) {
  std::vector<std::int64_t> out;
  for (const ScoredId& s : scored) out.push_back(s.id);
  return out;
}

struct ScanDb : SearchDb {
  std::vector<std::int64_t> scan(MemoryTypes types = {}, std::uint64_t keep = 100) {
    const QueryVector q(query);
    auto guard = t.db->readers.front()->lock();
    return ids(scan_project_vectors(guard.connection(), "p", types, q, keep, cache));
  }
  // The cache's key of project "p" of this file.
  std::string key() {
    return std::to_string(scalar("SELECT file_id FROM memory_vector_version")) + ":p";
  }
  // The version and stamp the file's vectors are at.
  db::VectorVersion version() {
    return {scalar("SELECT version FROM memory_vector_version"),
            scalar("SELECT stamp FROM memory_vector_version")};
  }
  std::vector<float> query = at_cosine(1.0F);
  db::VectorCache cache;
};

// Identical vectors tie; their order is the one the scan has always walked:
// by state, then highest confidence, then id; by id once kinds are given.
TEST(ScanProjectVectors, TiesFollowStateConfidenceAndIdOrKindFilteredId) {
  ScanDb d;
  const auto a = d.add({.title = "a", .state = "new", .confidence = 0.9});
  const auto b = d.add({.title = "b", .state = "high", .confidence = 0.2});
  const auto c = d.add({.title = "c", .state = "low", .confidence = 0.5});
  const auto e = d.add({.title = "e", .state = "high", .confidence = 0.7});
  const auto f = d.add({.title = "f", .state = "new", .confidence = 0.9, .memory_type = "task"});
  const auto best = d.add({.title = "best", .state = "new", .confidence = 0.1});
  for (auto id : {a, b, c, e, f}) d.embed(id, at_cosine(0.5F));
  d.embed(best, at_cosine(0.9F));
  for (int pass = 0; pass < 2; ++pass) {  // loaded, then kept
    EXPECT_EQ(d.scan(), (std::vector<std::int64_t>{best, e, b, c, a, f}));
    const MemoryType both[] = {MemoryType::Task, MemoryType::Fact};
    EXPECT_EQ(d.scan(both), (std::vector<std::int64_t>{best, a, b, c, e, f}));
    EXPECT_EQ(d.scan(both, 2), (std::vector<std::int64_t>{best, a}));
  }
  EXPECT_GT(d.cache.kept_bytes(), 0U);
}

// Every path gives the same list: rows scored as read (another scan is
// loading), loaded, and kept. Odd rows (short, zero, other length, not a
// BLOB) take part with score 0 or are passed over.
TEST(ScanProjectVectors, KeptLoadedAndStreamedAgree) {
  ScanDb d;
  std::mt19937 rng(3);
  std::vector<std::int64_t> all;
  for (int i = 0; i < 40; ++i) {
    const auto id = d.add({.title = "m" + std::to_string(i),
                           .state = i % 3 == 0 ? "high" : "new",
                           .confidence = 0.1 * (i % 4),
                           .memory_type = i % 2 == 0 ? "fact" : "task"});
    all.push_back(id);
    if (i == 5) {
      d.embed_bytes(id, {1, 2, 3});
    } else if (i == 6) {
      d.embed(id, std::vector<float>(kDims, 0.0F));
    } else if (i == 7) {
      d.embed(id, random_values(rng, kDims + 2));
    } else if (i == 8) {
      d.exec("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (" + std::to_string(id) +
             ", 'text')");
    } else if (i != 9) {
      d.embed(id, random_values(rng, kDims));
    }
  }
  d.query = random_values(rng, kDims);
  const MemoryType tasks[] = {MemoryType::Task};
  for (MemoryTypes types : {MemoryTypes{}, MemoryTypes(tasks)}) {
    for (std::uint64_t keep : {3U, 100U}) {
      // Another scan holds the load: this one scores the rows as it reads them.
      ASSERT_TRUE(d.cache.lookup(d.key(), d.version()).load);
      const auto streamed = d.scan(types, keep);
      d.cache.abandon(d.key());
      const auto loaded = d.scan(types, keep);
      const auto kept = d.scan(types, keep);
      EXPECT_EQ(streamed, loaded);
      EXPECT_EQ(kept, loaded);
      EXPECT_EQ(loaded.size(),
                types.empty() ? std::min<std::size_t>(keep, 38) : std::min<std::size_t>(keep, 19));
      d.exec("UPDATE memory_vector_version SET version = version + 1");  // drop what is kept
    }
  }
}

// The first scan after a change brings the kept vectors up to date from the
// rows that changed, sharing the rest with the version before, and answers
// exactly what a scan that reads every row answers: same ids, same scores
// bit for bit, same order of ties. Where the change cannot be applied so
// (not noted, too many rows, a row whose place in the order is unknown,
// blocks of another width) every row is read again.
TEST(ScanProjectVectors, FirstScanAfterAChangeAnswersAsAFreshLoad) {
  struct Case {
    const char* name;
    std::string sql;       // {0}, {1}, ...: the ids of memories 0, 1, ... in insertion order
    bool shares = true;    // the new vectors share chunks with the kept ones
    bool outside = false;  // another program's connection, foreign keys off
  };
  const std::string blob = "X'0000803F0000803F0000803F0000803F'";  // the shared vector
  const std::vector<Case> cases = {
      {"confidence of one memory", "UPDATE memories SET confidence = 0.95 WHERE id = {702}"},
      {"state to high", "UPDATE memories SET state = 'high' WHERE id = {13}"},
      {"state to removed", "UPDATE memories SET state = 'removed' WHERE id = {1196}"},
      {"kind", "UPDATE memories SET memory_type = 'task' WHERE id = {26}"},
      {"memory deleted", "DELETE FROM memories WHERE id = {507}"},
      {"new memory with its embedding",
       "INSERT INTO memories (id, project_id, session_id, memory_type, title, content, "
       "extracted_at, confidence) VALUES (9000, 'p', 's', 'task', 'n', 'c', 'now', 0.3); "
       "INSERT INTO memory_embeddings (memory_id, embedding) VALUES (9000, " +
           blob + ")"},
      {"embedding for a memory that had none",
       "INSERT INTO memory_embeddings (memory_id, embedding) VALUES ({9}, " + blob + ")"},
      {"embedding replaced",
       "INSERT OR REPLACE INTO memory_embeddings (memory_id, embedding) VALUES ({40}, " + blob +
           ")"},
      {"embedding of another length",
       "UPDATE memory_embeddings SET embedding = X'0000803F0000803F' WHERE memory_id = {31}"},
      {"embedding removed", "DELETE FROM memory_embeddings WHERE memory_id = {32}"},
      {"memory moved to another project", "UPDATE memories SET project_id = 'q' WHERE id = {52}"},
      {"memory moved in from another project",
       "UPDATE memories SET project_id = 'p' WHERE id = {1508}"},
      {"many rows in one transaction",
       "BEGIN; UPDATE memories SET confidence = 0.05 WHERE state = 'new' AND id % 9 = 0; "
       "DELETE FROM memories WHERE state = 'new' AND id % 31 = 0; COMMIT"},
      {"memory written over with INSERT OR REPLACE",
       "INSERT OR REPLACE INTO memories (id, project_id, session_id, memory_type, title, content, "
       "extracted_at, state) VALUES ({100}, 'p', 's', 'fact', 't', 'c', 'now', 'removed')",
       true, true},
      {"embedding stored before its memory",
       "INSERT INTO memory_embeddings (memory_id, embedding) VALUES (9001, " + blob +
           "); INSERT INTO memories (id, project_id, session_id, memory_type, title, content, "
           "extracted_at, state) VALUES (9001, 'p', 's', 'fact', 't', 'c', 'now', 'high')",
       true, true},
      {"every row", "UPDATE memories SET confidence = confidence / 2", false},
      {"version raised without a note", "UPDATE memory_vector_version SET version = version + 1",
       false},
      {"stamp drawn anew at the same version", "UPDATE memory_vector_version SET stamp = stamp + 1",
       false},
      // Noted, but raised from another state than the kept one: the file
      // came to this version by another road (an older copy restored).
      {"raised from another stamp",
       "UPDATE memory_vector_version SET stamp = stamp + 1; "
       "UPDATE memories SET confidence = 0.95 WHERE id = {702}",
       false},
      {"confidence that is not a number", "UPDATE memories SET confidence = 'much' WHERE id = {20}",
       false},
      {"first row of another width",
       "INSERT INTO memories (id, project_id, session_id, memory_type, title, content, "
       "extracted_at, state, confidence) VALUES (9002, 'p', 's', 'fact', 't', 'c', 'now', "
       "'high', 1.5); INSERT INTO memory_embeddings (memory_id, embedding) VALUES (9002, "
       "X'0000803F0000803F0000803F0000803F0000803F0000803F')",
       false},
  };
  const char* states[] = {"new", "low", "high"};
  const MemoryType tasks[] = {MemoryType::Task};
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ScanDb d;
    std::mt19937 rng(11);
    std::vector<std::int64_t> ids;
    {
      auto guard = db::lock_connection(*d.t.db);
      SQLite::Transaction transaction(guard.connection());
      for (int i = 0; i < 1510; ++i) {
        ids.push_back(
            testing::add_memory(guard.connection(), {.project = i > 1500 ? "q" : "p",
                                                     .session = i > 1500 ? "sq" : "s",
                                                     .title = "m" + std::to_string(i),
                                                     .state = states[i % 3],
                                                     .confidence = 0.25 * (i % 5),
                                                     .memory_type = i % 4 == 0 ? "task" : "fact"}));
        const std::vector<float> values =
            i % 97 == 5 ? std::vector<float>(kDims, 0.0F) : random_values(rng, kDims);
        if (i % 50 == 9) continue;  // no embedding
        // Every 13th row has the same vector, so their scores tie and only
        // their place in the order ranks them; the changes below mostly
        // touch such rows, or give a row that vector.
        const std::vector<std::uint8_t> encoded = embeddings::encode_embedding_blob(
            i % 13 == 0 ? std::vector<float>(kDims, 1.0F) : values);
        SQLite::Statement insert(
            guard.connection(),
            "INSERT INTO memory_embeddings (memory_id, embedding) VALUES (?, ?)");
        insert.bind(1, ids.back());
        insert.bind(2, encoded.data(), static_cast<int>(encoded.size()));
        insert.exec();
      }
      transaction.commit();
    }
    d.query = random_values(rng, kDims);
    d.scan();  // keeps the vectors
    const auto before = d.cache.lookup(d.key(), d.version());
    ASSERT_TRUE(before.vectors);
    ASSERT_GT(before.vectors->chunks.size(), 2U);

    std::string sql = test_case.sql;
    for (std::size_t at = sql.find('{'); at != std::string::npos; at = sql.find('{')) {
      const std::size_t end = sql.find('}', at);
      sql.replace(at, end - at + 1,
                  std::to_string(ids[std::stoul(sql.substr(at + 1, end - at - 1))]));
    }
    if (test_case.outside) {
      SQLite::Database outside((d.t.dir / "dovra.db").string(), SQLite::OPEN_READWRITE);
      outside.exec(sql);
    } else {
      d.exec(sql);
    }

    const QueryVector q(d.query);
    for (MemoryTypes types : {MemoryTypes{}, MemoryTypes(tasks)}) {
      for (std::uint64_t keep : {7U, 5000U}) {
        auto scored = [&](db::VectorCache& cache) {
          auto guard = d.t.db->readers.front()->lock();
          std::vector<std::pair<std::int64_t, std::uint32_t>> out;
          for (const ScoredId& s :
               scan_project_vectors(guard.connection(), "p", types, q, keep, cache)) {
            out.emplace_back(s.id, bits(s.score));
          }
          return out;
        };
        db::VectorCache fresh;
        EXPECT_EQ(scored(d.cache), scored(fresh)) << "keep " << keep << ", kinds " << types.size();
      }
    }
    const auto after = d.cache.lookup(d.key(), d.version());
    ASSERT_TRUE(after.vectors);
    std::size_t shared = 0;
    for (const auto& chunk : after.vectors->chunks) {
      shared += static_cast<std::size_t>(
          std::count(before.vectors->chunks.begin(), before.vectors->chunks.end(), chunk));
    }
    EXPECT_EQ(shared > 0, test_case.shares) << shared << " of " << after.vectors->chunks.size();
  }
}

// Writes through another connection (as from another process) are seen by
// the next scan, kept vectors or not.
TEST(ScanProjectVectors, SeesWritesOfOtherConnections) {
  ScanDb d;
  const auto x = d.add({.title = "x"});
  const auto y = d.add({.title = "y"});
  const auto z = d.add({.title = "z"});
  d.embed(x, at_cosine(0.9F));
  d.embed(y, at_cosine(0.5F));
  ASSERT_EQ(d.scan(), (std::vector<std::int64_t>{x, y}));
  auto other = db::open_database(d.t.dir / "dovra.db");
  auto write = [&](const std::string& sql) {
    auto guard = db::lock_connection(*other);
    guard.connection().exec(sql);
  };
  const std::string blob = "X'" + std::string("0000803F000000000000000000000000") + "'";  // axis 0
  write("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (" + std::to_string(z) + ", " +
        blob + ")");
  EXPECT_EQ(d.scan(), (std::vector<std::int64_t>{z, x, y}));
  write("UPDATE memory_embeddings SET embedding = " + blob +
        " WHERE memory_id = " + std::to_string(y));
  EXPECT_EQ(d.scan(), (std::vector<std::int64_t>{y, z, x}));
  write("UPDATE memories SET state = 'removed' WHERE id = " + std::to_string(z));
  EXPECT_EQ(d.scan(), (std::vector<std::int64_t>{y, x}));
  write("UPDATE memories SET project_id = 'q' WHERE id = " + std::to_string(y));
  EXPECT_EQ(d.scan(), (std::vector<std::int64_t>{x}));
  write("DELETE FROM memories WHERE id = " + std::to_string(x));
  EXPECT_TRUE(d.scan().empty());
}

// Inside the caller's transaction the scan sees that transaction's rows,
// and leaves it open.
TEST(ScanProjectVectors, RunsInsideTheCallersTransaction) {
  ScanDb d;
  const auto x = d.add({.title = "x"});
  d.embed(x, at_cosine(0.9F));
  auto guard = db::lock_connection(*d.t.db);
  SQLite::Transaction transaction(guard.connection());
  guard.connection().exec("DELETE FROM memory_embeddings");
  const QueryVector q(d.query);
  EXPECT_TRUE(scan_project_vectors(guard.connection(), "p", {}, q, 10, d.cache).empty());
  EXPECT_TRUE(db::in_transaction(guard.connection()));
}

// Reading every vector of a project costs what the project holds, not what
// the query asks, so it runs outside the search's time budget: under a budget
// it could never end on a slow disk, and each later search would start it
// again. The budget goes on counting after it, and a shutdown stops it.
TEST(ScanProjectVectors, ReadingEveryRowIsOutsideTheBudgetButNotOutsideAShutdown) {
  ScanDb d;
  d.add_many(1500);
  const std::vector<std::uint8_t> blob = embeddings::encode_embedding_blob(at_cosine(0.9F));
  {
    auto guard = db::lock_connection(*d.t.db);
    SQLite::Statement insert(guard.connection(),
                             "INSERT INTO memory_embeddings (memory_id, embedding) "
                             "SELECT id, ? FROM memories WHERE project_id = 'p'");
    insert.bind(1, blob.data(), static_cast<int>(blob.size()));
    insert.exec();
  }
  db::VectorCache unlimited_cache;
  const QueryVector q(d.query);
  std::vector<std::int64_t> want;
  {
    auto guard = d.t.db->readers.front()->lock();
    want = ids(scan_project_vectors(guard.connection(), "p", {}, q, 10, unlimited_cache));
  }
  ASSERT_EQ(want.size(), 10U);

  db::SearchLimits no_time{.budget = std::chrono::nanoseconds(0)};
  auto shutdown = std::make_shared<db::StopSignal>();
  shutdown->stop();
  db::SearchLimits shut{.shutdown = shutdown};
  struct Case {
    const char* name;
    const db::SearchLimits& limits;
    bool another_load_runs;  // the cache is being filled: the rows are read directly
    std::string stop;        // "" when the scan answers
  };
  const std::vector<Case> cases = {
      {"loads the cache", no_time, false, ""},
      {"reads the rows", no_time, true, ""},
      {"shutdown, loading", shut, false, "Search stopped: the service is shutting down"},
      {"shutdown, reading", shut, true, "Search stopped: the service is shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::VectorCache cache;
    if (c.another_load_runs) {
      ASSERT_TRUE(cache.lookup(d.key(), d.version()).load);
    }
    auto guard = d.t.db->readers.front()->lock();
    std::vector<std::int64_t> got;
    std::string stop;
    try {
      db::limited_read(guard.connection(), c.limits, [&](db::Connection& connection) {
        got = ids(scan_project_vectors(connection, "p", {}, q, 10, cache));
      });
    } catch (const base::ServiceError& error) {
      EXPECT_TRUE(db::is_search_stop(error)) << error.detail();
      stop = error.detail();
    }
    EXPECT_EQ(stop, c.stop);
    if (c.stop.empty()) {
      EXPECT_EQ(got, want);
    }
  }

  // Past the scan the budget holds again.
  auto guard = d.t.db->readers.front()->lock();
  db::VectorCache cache;
  std::string stop;
  try {
    db::limited_read(guard.connection(), no_time, [&](db::Connection& connection) {
      EXPECT_EQ(ids(scan_project_vectors(connection, "p", {}, q, 10, cache)), want);
      return db::test::scalar(connection,
                              "SELECT count(*) FROM memory_embeddings a, memory_embeddings b");
    });
  } catch (const base::ServiceError& error) {
    stop = error.detail();
  }
  EXPECT_EQ(stop, "Search stopped: it ran longer than its time budget of 0 ms");
}

}  // namespace vector_scan_test
}  // namespace ormelk::search
