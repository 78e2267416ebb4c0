// Cosine scores of stored BLOBs, the vector pool's order and the
// reciprocal-rank fusion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "embeddings/vector_blob.hpp"
#include "search/fusion.hpp"
#include "search/vector_score.hpp"

namespace ormelk::search {
namespace vector_fusion_test {

// A vector along one axis; `at` must be below `dims`. Two of them on different axes have cosine 0.
std::vector<float> unit(std::size_t dims, std::size_t at) {
  std::vector<float> v(dims, 0.0F);
  v[at] = 1.0F;
  return v;
}

TEST(CosineSimilarity, ScoresAndZeroCases) {
  const std::vector<float> q = unit(384, 0);
  const QueryVector query(q);
  std::vector<float> stored(384, 0.0F);
  stored[0] = 3.0F;
  stored[1] = 4.0F;
  const auto blob = embeddings::encode_embedding_blob(stored);

  // The dot product is 3 and the stored length is sqrt(9 + 16) = 5, so the score is 3/5.
  EXPECT_EQ(cosine_similarity(query, blob), 0.6F);
  EXPECT_EQ(cosine_similarity(query, embeddings::encode_embedding_blob(q)), 1.0F);
  EXPECT_EQ(cosine_similarity(query, embeddings::encode_embedding_blob(unit(384, 5))), 0.0F);

  std::vector<std::uint8_t> longer = blob;
  longer.push_back(0xAB);  // one to three trailing bytes are not a value
  EXPECT_EQ(cosine_similarity(query, longer), 0.6F);

  // Losing one byte spoils the last value, and a vector of another dimension scores 0 instead of
  // being compared over the shared part.
  const std::vector<std::uint8_t> short_blob(blob.begin(), blob.end() - 1);  // 383 values
  // 384 values of four bytes: the length fits, but the norm is zero, and the score must be 0, not
  // the NaN of 0/0.
  const std::vector<std::uint8_t> zeros(1536, 0);
  const std::vector<float> no_values;
  EXPECT_EQ(cosine_similarity(query, short_blob), 0.0F);
  EXPECT_EQ(cosine_similarity(query, zeros), 0.0F);
  EXPECT_EQ(cosine_similarity(query, {}), 0.0F);
  EXPECT_EQ(cosine_similarity(QueryVector(no_values), {}), 0.0F);
  EXPECT_EQ(cosine_similarity(QueryVector(std::vector<float>(384, 0.0F)), blob), 0.0F);

  // Little-endian whatever the host: byte 0 is the lowest byte of value 0.
  std::vector<std::uint8_t> bytes(8, 0);
  const std::uint32_t one = 0x3F800000;
  // Writes the bits of 1.0F lowest byte first, giving 00 00 80 3F, by shifts that do not depend on
  // the host's byte order.
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = (one >> (8 * i)) & 0xFF;
  const std::vector<float> two{1.0F, 0.0F};
  EXPECT_EQ(cosine_similarity(QueryVector(two), bytes), 1.0F);
}

TEST(RankScoredIds, HighestFirstTiesInRowOrderNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares false with everything, so a plain greater-than would not be a valid sort order;
  // it has to be placed explicitly, here even below -1.
  const std::vector<ScoredId> rows{{0.5F, 1}, {nan, 2},   {0.9F, 3},
                                   {0.5F, 4}, {-1.0F, 5}, {0.5F, 6}};
  auto ids = [](const std::vector<ScoredId>& v) {
    std::vector<std::int64_t> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(rank_scored_ids(rows, 100)), (std::vector<std::int64_t>{3, 1, 4, 6, 5, 2}));
  // The cut falls inside the tie at 0.5: rows 1 and 4 stay and 6 goes, by row order.
  EXPECT_EQ(ids(rank_scored_ids(rows, 3)), (std::vector<std::int64_t>{3, 1, 4}));
  EXPECT_TRUE(rank_scored_ids(rows, 0).empty());
}

Memory memory(std::int64_t id, std::string title = "") {
  Memory m;
  m.id = id;
  m.title = std::move(title);
  return m;
}

std::vector<Memory> list(std::initializer_list<std::int64_t> ids) {
  std::vector<Memory> out;
  for (auto id : ids) out.push_back(memory(id));
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<Memory>& v) {
  std::vector<std::int64_t> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

TEST(FuseRankings, ReciprocalRanks) {
  struct Case {
    std::vector<Memory> full_text;
    std::vector<Memory> vector;
    std::uint64_t limit;
    std::vector<std::int64_t> expected;
  };
  // Each list adds 1/(61 + position), counted from 0, to a memory's score. In the first case 2 and
  // 4 tie at 1/62 and 3 and 5 at 1/63, and the full-text one goes first each time. In the fifth, 1
  // and 3 tie at about 0.03227, just above the 0.03226 of 2.
  const Case cases[] = {
      // Top of both lists: 2/61 first.
      {list({1, 2, 3}), list({1, 4, 5}), 10, {1, 2, 4, 3, 5}},
      // No vector list: the full-text list cut to the limit.
      {list({3, 1, 2}), {}, 2, {3, 1}},
      // No full-text list: the vector order (1/61, 1/62, ...).
      {{}, list({7, 8, 9}), 2, {7, 8}},
      // Equal scores: full-text order first, then vector order.
      {list({1}), list({2}), 10, {1, 2}},
      // Ranks 0 and 2 (1/61 + 1/63) beat rank 1 twice (2/62).
      {list({1, 2, 3}), list({3, 2, 1}), 10, {1, 3, 2}},
      {list({1, 2}), list({1, 2}), 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(fuse_rankings(c.full_text, c.vector, c.limit)), c.expected);
  }
}

TEST(FuseRankings, KeepsTheFullTextCopy) {
  std::vector<Memory> full_text{memory(1, "from full text")};
  std::vector<Memory> vector{memory(1, "from vector")};
  // A memory in both lists comes out once, and the vector list's copy only adds to its score.
  EXPECT_EQ(fuse_rankings(full_text, vector, 5).at(0).title, "from full text");
}

TEST(TakeRankedMemories, InRankOrderSkippingMissing) {
  std::unordered_map<std::int64_t, Memory> fetched{{1, memory(1)}, {3, memory(3)}};
  // Id 2 is ranked but was not fetched, so it is left out and the rest close up. The map has no
  // order of its own; the result follows `ranked`.
  const std::vector<ScoredId> ranked{{0.9F, 3}, {0.8F, 2}, {0.7F, 1}};
  EXPECT_EQ(ids_of(take_ranked_memories(ranked, fetched)), (std::vector<std::int64_t>{3, 1}));
}

}  // namespace vector_fusion_test
}  // namespace ormelk::search
