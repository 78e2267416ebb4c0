/*
 * Keeps at most one version of each project's vectors within a byte budget. A lookup that misses
 * hands the load to one caller, and until that caller ends it with publish or abandon, other
 * lookups of the project get neither vectors nor a load. One mutex guards the entries, the recency
 * list and the byte total, which change together; the vectors themselves are shared, so a reader's
 * pointer stays valid after they are dropped.
 */
#include "db/vector_cache.hpp"

namespace ormelk::db {

std::size_t VectorChunk::bytes() const noexcept {
  std::size_t total = sizeof(VectorChunk) + ids.size() * sizeof(std::int64_t) +
                      kinds.size() * sizeof(model::MemoryType) + norms.size() * sizeof(float) +
                      states.size() * sizeof(std::uint8_t) + confidences.size() * sizeof(double) +
                      blocks.size() * sizeof(float);
  for (const Odd& row : odd) total += sizeof(Odd) + row.values.size() * sizeof(float);
  return total;
}

std::size_t ProjectVectors::rows() const noexcept {
  std::size_t total = 0;
  for (const auto& chunk : chunks) total += chunk->rows();
  return total;
}

std::size_t ProjectVectors::bytes() const noexcept {
  std::size_t total = chunks.size() * sizeof(std::shared_ptr<const VectorChunk>);
  for (const auto& chunk : chunks) total += chunk->bytes();
  return total;
}

// Needs mutex_ held by the caller. The size is subtracted before the reset, and it must equal what
// publish added, which holds because kept vectors are const.
void VectorCache::drop_vectors(Entry& entry) {
  if (!entry.vectors) return;
  kept_ -= entry.vectors->bytes();
  uses_.erase(entry.use);
  entry.vectors.reset();
}

VectorCacheLookup VectorCache::lookup(const std::string& project, VectorVersion version) {
  const std::lock_guard lock(mutex_);
  Entry& entry = entries_[project];
  std::shared_ptr<const ProjectVectors> older;
  if (entry.vectors) {
    if (entry.vectors->version == version) {
      uses_.splice(uses_.begin(), uses_, entry.use);
      return {entry.vectors, false, nullptr};
    }
    if (entry.vectors->version.number < version.number) older = entry.vectors;
    drop_vectors(entry);
  }
  // A refusal holds for one version only: a lookup with another number or stamp loads again.
  if (entry.loading || (entry.refused && entry.refused_at == version)) return {};
  entry.loading = true;
  return {nullptr, true, std::move(older)};
}

void VectorCache::publish(const std::string& project,
                          std::shared_ptr<const ProjectVectors> vectors) {
  const std::lock_guard lock(mutex_);
  Entry& entry = entries_[project];
  entry.loading = false;
  if (!vectors) return;
  drop_vectors(entry);
  const std::size_t size = vectors->bytes();
  if (size > budget_) {
    entry.refused = true;
    entry.refused_at = vectors->version;
    return;
  }
  // Ends at the latest with an empty list and kept_ at 0, since size is within the budget. With a
  // budget of 100, 80 kept and a size of 30, projects go until at most 70 remain.
  while (kept_ + size > budget_ && !uses_.empty()) {
    // uses_ holds exactly the projects with vectors, so the entry exists.
    drop_vectors(entries_.find(uses_.back())->second);
  }
  uses_.push_front(project);
  entry.use = uses_.begin();
  entry.vectors = std::move(vectors);
  kept_ += size;
}

void VectorCache::abandon(const std::string& project) noexcept {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(project);
  if (it != entries_.end()) it->second.loading = false;
}

std::size_t VectorCache::kept_bytes() const {
  const std::lock_guard lock(mutex_);
  return kept_;
}

}  // namespace ormelk::db
