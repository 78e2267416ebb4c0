// The ranking steps of the hybrid search: the vector pool, and the
// reciprocal-rank fusion of the full-text and vector lists.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "search/memory_record.hpp"
#include "search/vector_score.hpp"

namespace ormelk::search {

// The constant k of the fusion: rank r (from 0) adds 1 / (r + k + 1).
inline constexpr double kFusionRankConstant = 60.0;

// The first `keep` of `scored` by score, highest first; equal scores keep
// their order in `scored`, and a NaN score ranks below every number.
std::vector<ScoredId> rank_scored_ids(std::vector<ScoredId> scored, std::uint64_t keep);

// The memories of `ranked`, in its order, each a copy of its entry in
// `fetched`; ids without an entry are left out.
std::vector<Memory> take_ranked_memories(const std::vector<ScoredId>& ranked,
                                         const std::unordered_map<std::int64_t, Memory>& fetched);

// Fuses the two lists (each best first): a memory's score is the sum of
// 1 / (r + 61) over the lists it is in, full-text term first; the first
// `limit` by score, highest first, the full-text copy of a memory in both.
// Equal scores: full-text list order, then vector list order. An empty
// vector list gives the full-text list cut to `limit`.
std::vector<Memory> fuse_rankings(std::vector<Memory> full_text, std::vector<Memory> vector,
                                  std::uint64_t limit);

}  // namespace ormelk::search
