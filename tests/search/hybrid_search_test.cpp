// The hybrid search over a real database with a stand-in embedder: the two
// candidate pools, the fusion, the filters and the failures.
#include "search/hybrid_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/error.hpp"
#include "search_seed.hpp"

namespace ormelk::search {
namespace hybrid_search_test {

using embeddings::EmbeddingVector;
using embeddings::TextResult;
using test::ids_of;
using test::SearchDb;

constexpr std::size_t kDims = 4;

std::vector<float> axis(std::size_t at) {
  std::vector<float> v(kDims, 0.0F);
  v[at] = 1.0F;
  return v;
}

// A vector at `cosine` to axis 0.
std::vector<float> near_axis0(float cosine) {
  std::vector<float> v(kDims, 0.0F);
  v[0] = cosine;
  v[1] = std::sqrt(1.0F - cosine * cosine);
  return v;
}

QueryEmbedder fixed(std::vector<float> v) {
  return [v](std::string_view) { return TextResult<EmbeddingVector>::success(v); };
}

std::vector<Memory> hybrid(SearchDb& d, const std::string& query, std::uint64_t limit,
                           std::vector<MemoryType> types = {}) {
  return hybrid_search_memories(*d.t.db, query, "p", types, limit, fixed(axis(0)));
}

TEST(HybridSearch, FusesFullTextAndVectorRankings) {
  SearchDb d;
  const auto both = d.add({.title = "alpha"});
  const auto text_only = d.add({.title = "alpha alpha and more words here"});
  const auto vector_only = d.add({.title = "unrelated"});
  const auto far = d.add({.title = "other"});
  d.embed(both, axis(0));
  d.embed(vector_only, near_axis0(0.9F));
  d.embed(far, axis(2));

  EXPECT_EQ(ids_of(hybrid(d, "alpha", 10)),
            (std::vector<std::int64_t>{both, text_only, vector_only, far}));
  EXPECT_EQ(ids_of(hybrid(d, "alpha", 1)), std::vector<std::int64_t>{both});
  EXPECT_TRUE(hybrid(d, "alpha", 0).empty());
  // Nothing in full text (and a rejected expression): the vector order alone.
  EXPECT_EQ(ids_of(hybrid(d, "zzz", 2)), (std::vector<std::int64_t>{both, vector_only}));
  EXPECT_EQ(ids_of(hybrid(d, "\"alpha", 10)), (std::vector<std::int64_t>{both, vector_only, far}));
}

TEST(HybridSearch, WithoutEmbeddingsTheFullTextListInBm25Order) {
  SearchDb d;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(d.add({.title = "alpha " + std::string(i, 'x')}));
  const auto text = fts_search_memories(*d.t.db->writer, "alpha", "p", {}, 3);
  EXPECT_EQ(ids_of(hybrid(d, "alpha", 3)), ids_of(text));
}

// Limit 1, so each pool holds 3. A memory just outside one pool (rank 3)
// would, if it were inside, beat the memory that wins the tie at 1/61.
TEST(HybridSearch, PoolsAreThreeTimesTheLimit) {
  SearchDb d;
  // Full-text pool: f0..f2 rank above x, which is the best vector match.
  std::vector<std::int64_t> f;
  for (const char* title : {"alpha alpha alpha alpha", "alpha alpha alpha", "alpha alpha"}) {
    f.push_back(d.add({.title = title}));
  }
  const auto x = d.add({.title = "alpha", .content = "word word word word word word word"});
  ASSERT_EQ(ids_of(fts_search_memories(*d.t.db->writer, "alpha", "p", {}, 10)),
            (std::vector<std::int64_t>{f[0], f[1], f[2], x}));
  d.embed(x, axis(0));
  // f0 (1/61 from full text) wins the tie with x (1/61 from the vector
  // list); x at full-text rank 3 would add 1/64.
  EXPECT_EQ(ids_of(hybrid(d, "alpha", 1)), std::vector<std::int64_t>{f[0]});
}

TEST(HybridSearch, VectorPoolIsThreeTimesTheLimit) {
  SearchDb d;
  const auto top = d.add({.title = "alpha alpha alpha"});
  const auto y = d.add({.title = "alpha", .content = "word word word"});
  ASSERT_EQ(ids_of(fts_search_memories(*d.t.db->writer, "alpha", "p", {}, 10)),
            (std::vector<std::int64_t>{top, y}));
  std::vector<std::int64_t> v;
  for (int i = 0; i < 3; ++i) v.push_back(d.add({.title = "beta"}));
  d.embed(v[0], near_axis0(0.99F));
  d.embed(v[1], near_axis0(0.98F));
  d.embed(v[2], near_axis0(0.97F));
  d.embed(y, near_axis0(0.5F));  // vector rank 3
  // top: 1/61; y: 1/62, plus 1/64 were it inside the vector pool.
  EXPECT_EQ(ids_of(hybrid(d, "alpha", 1)), std::vector<std::int64_t>{top});
  EXPECT_EQ(ids_of(hybrid(d, "alpha", 2)), (std::vector<std::int64_t>{y, top}));
}

TEST(HybridSearch, ShortZeroAndOddBlobsScoreZeroButTakePart) {
  SearchDb d;
  const auto good = d.add({.title = "one"});
  const auto short_blob = d.add({.title = "two"});
  const auto zero = d.add({.title = "three"});
  const auto negative = d.add({.title = "four"});
  d.embed(good, near_axis0(0.1F));
  auto bytes = embeddings::encode_embedding_blob(axis(0));
  bytes.pop_back();
  d.embed_bytes(short_blob, bytes);
  d.embed_bytes(zero, std::vector<std::uint8_t>(kDims * 4, 0));
  d.embed(negative, std::vector<float>{-1.0F, 0.0F, 0.0F, 0.0F});
  const auto as_text = d.add({.title = "five"});  // an embedding that is not a BLOB is passed over
  d.exec("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (" + std::to_string(as_text) +
         ", 'text')");
  EXPECT_EQ(ids_of(hybrid(d, "nomatch", 10)),
            (std::vector<std::int64_t>{good, short_blob, zero, negative}));
}

TEST(HybridSearch, FiltersApplyToBothStages) {
  SearchDb d;
  const auto fact = d.add({.title = "alpha", .memory_type = "fact"});
  const auto task = d.add({.title = "alpha", .memory_type = "task"});
  const auto removed = d.add({.title = "alpha", .state = "removed"});
  const auto other = d.add({.project = "q", .title = "alpha"});
  for (auto id : {fact, task, removed, other}) d.embed(id, axis(0));
  EXPECT_EQ(ids_of(hybrid(d, "alpha", 10, {MemoryType::Task})), std::vector<std::int64_t>{task});
  auto all = ids_of(hybrid(d, "alpha", 10));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::int64_t>{fact, task}));
}

TEST(HybridSearch, FailuresCarryTheirText) {
  SearchDb d;
  d.add({.title = "alpha"});
  auto failing = [](std::string_view) {
    return TextResult<EmbeddingVector>::failure("Failed to load weights: gone");
  };
  try {
    hybrid_search_memories(*d.t.db, "alpha", "p", {}, 5, failing);
    FAIL() << "no error";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Embedding);
    EXPECT_EQ(e.detail(), "Failed to load weights: gone");
  }

  d.exec("DROP TABLE memory_embeddings");
  try {
    hybrid(d, "alpha", 5);
    FAIL() << "no error";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.detail().rfind("Failed to prepare vector search: no such table", 0), 0U)
        << e.detail();
  }
}

TEST(HybridSearch, EmbedsWithoutHoldingTheWriter) {
  SearchDb d;
  d.add({.title = "alpha"});
  std::atomic<bool> writer_free{false};
  auto probe = [&](std::string_view) {
    // Another thread can take the writer while the query is embedded.
    std::thread other([&] {
      auto guard = db::lock_connection(*d.t.db);
      writer_free = true;
    });
    other.join();
    return TextResult<EmbeddingVector>::success(axis(0));
  };
  hybrid_search_memories(*d.t.db, "alpha", "p", {}, 5, probe);
  EXPECT_TRUE(writer_free);
}

}  // namespace hybrid_search_test
}  // namespace ormelk::search
