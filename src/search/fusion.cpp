/*
 * Orders scored ids and merges two ranked lists of memories into one. For the vector side,
 * rank_scored_ids picks the best ids and take_ranked_memories puts the fetched rows back into that
 * order; fuse_rankings then joins that list with the full-text one by rank alone, so their raw
 * scores never need a common scale.
 */
#include "search/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ormelk::search {
namespace {

// A NaN in the comparison would break the strict ordering std::partial_sort requires.
float rank_key(float score) {
  return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

// Compares before narrowing, so a huge limit isn't truncated; the result never exceeds `size`.
std::size_t cut(std::uint64_t limit, std::size_t size) {
  return limit < size ? static_cast<std::size_t>(limit) : size;
}

struct Fused {
  double score = 0.0;
  std::size_t memory = 0;  // index into the pool
};

}  // namespace

std::vector<ScoredId> rank_scored_ids(std::vector<ScoredId> scored, std::uint64_t keep) {
  struct Entry {
    float key;
    std::size_t order;
  };
  std::vector<Entry> entries;
  entries.reserve(scored.size());
  for (std::size_t i = 0; i < scored.size(); ++i) entries.push_back({rank_key(scored[i].score), i});
  const std::size_t kept = cut(keep, entries.size());
  // Ties broken by row order: the prefix of a stable sort, without sorting
  // the rows that are not kept.
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept),
                    entries.end(), [](const Entry& a, const Entry& b) {
                      return a.key != b.key ? a.key > b.key : a.order < b.order;
                    });
  std::vector<ScoredId> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(scored[entries[i].order]);
  return out;
}

std::vector<Memory> take_ranked_memories(const std::vector<ScoredId>& ranked,
                                         const std::unordered_map<std::int64_t, Memory>& fetched) {
  std::vector<Memory> out;
  out.reserve(ranked.size());
  for (const ScoredId& scored : ranked) {
    auto it = fetched.find(scored.id);
    if (it != fetched.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<Memory> fuse_rankings(std::vector<Memory> full_text, std::vector<Memory> vector,
                                  std::uint64_t limit) {
  // Terms shrink with rank, so fusing a single list would keep its order anyway.
  if (vector.empty()) {
    full_text.resize(cut(limit, full_text.size()));
    return full_text;
  }
  std::vector<Memory> pool;
  pool.reserve(full_text.size() + vector.size());
  std::vector<Fused> fused;  // first-seen order
  std::unordered_map<std::int64_t, std::size_t> slot;
  auto add = [&](std::vector<Memory>& list) {
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
      // First in one list and third in the other gives 1/61 + 1/63, about 0.0323, which beats
      // first place in one list alone, about 0.0164.
      const double term = 1.0 / ((static_cast<double>(rank) + kFusionRankConstant) + 1.0);
      auto [it, fresh] = slot.try_emplace(list[rank].id, fused.size());
      // Only the first copy seen is moved into the pool; a later one just adds its term.
      if (fresh) {
        fused.push_back({0.0, pool.size()});
        pool.push_back(std::move(list[rank]));
      }
      fused[it->second].score += term;
    }
  };
  add(full_text);
  add(vector);
  std::stable_sort(fused.begin(), fused.end(),
                   [](const Fused& a, const Fused& b) { return a.score > b.score; });
  std::vector<Memory> out;
  const std::size_t kept = cut(limit, fused.size());
  out.reserve(kept);
  // Each fused entry has its own pool slot, so no memory is moved out twice.
  for (std::size_t i = 0; i < kept; ++i) out.push_back(std::move(pool[fused[i].memory]));
  return out;
}

}  // namespace ormelk::search
