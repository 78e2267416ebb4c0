// Decoded memory vectors of projects, kept between searches so the vector
// scan does not read every embedding row each time.
//
// Whether kept vectors are still the database's is told by the row of
// memory_vector_version: its file_id, drawn at random when the file is
// created, tells database files apart, and triggers raise its version with
// every change that can alter a project's vector rows or their order (an
// embedding written or removed; a memory's id, project, kind, state or
// confidence changed; a memory removed; a memory written over an embedding
// already stored for its id), in the same transaction as the change,
// whichever connection or process makes it. Each raise also notes the
// memory ids it concerns in memory_vector_changes under the new version, so
// vectors kept at an older version can be brought up to date by reading only
// the rows that changed. Vectors loaded under one version are used only by a
// reader that sees that same version of the same file, so one cache serves
// every connection of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/memory_type.hpp"
#include "search/vector_kernel.hpp"

namespace ormelk::search {

// What all kept projects of the process may take together, counted by
// ProjectVectors::bytes.
inline constexpr std::size_t kVectorCacheBytes = std::size_t{256} << 20;

// Rows per VectorChunk at most; a multiple of kVectorLanes.
inline constexpr std::size_t kChunkRows = 512;
static_assert(kChunkRows % kVectorLanes == 0);

// A run of consecutive rows of a project's vectors. Never changed once
// shared: a new version of the vectors shares the chunks its changes did not
// touch with the version before it.
struct VectorChunk {
  std::vector<std::int64_t> ids;         // memory id of each row
  std::vector<model::MemoryType> kinds;  // memory kind of each row
  std::vector<float> norms;              // per row, of its own floats
  // Where each row stands in the scan order besides its id: the rank of its
  // state and its confidence (meaningless when the vectors are not
  // patchable).
  std::vector<std::uint8_t> states;
  std::vector<double> confidences;
  // Rows of `dims` floats in blocks of kVectorLanes rows, laid out for the
  // scoring kernel; other rows hold zeros there.
  std::vector<float> blocks;
  struct Odd {
    std::size_t row = 0;  // within the chunk
    std::vector<float> values;
  };
  std::vector<Odd> odd;  // rows whose float count is not `dims`, in row order

  std::size_t rows() const noexcept { return ids.size(); }
  std::size_t bytes() const noexcept;
};

// The vector rows of one project at one version, in the order of the vector
// scan, chunk after chunk. Rows whose float count is `dims` are in a chunk's
// `blocks`, the others in its `odd`.
struct ProjectVectors {
  std::int64_t version = 0;
  std::size_t dims = 0;  // float count of the rows in blocks
  // Every row's state and confidence are of the kinds the schema asks for,
  // so a changed row can be put in its place without reading the others:
  // the next version may be made from this one and the rows that changed.
  bool patchable = true;
  std::vector<std::shared_ptr<const VectorChunk>> chunks;

  std::size_t rows() const noexcept;
  std::size_t bytes() const noexcept;
};

struct VectorCacheLookup {
  // The project's vectors at the version asked for, when they are kept.
  std::shared_ptr<const ProjectVectors> vectors;
  // Not kept, and this caller is to load them: it must end with publish or
  // abandon. False while another caller loads them, or when the kept ones
  // are newer than the version asked for.
  bool load = false;
  // With load: the vectors kept until now, of an older version, which the
  // cache no longer holds; the caller may make the new ones from them.
  std::shared_ptr<const ProjectVectors> older;
};

// Kept vectors by key (the file and the project). Safe to share between
// threads.
class VectorCache {
 public:
  explicit VectorCache(std::size_t budget_bytes = kVectorCacheBytes) : budget_(budget_bytes) {}

  // Kept vectors of an older version are dropped here (and given to the
  // caller that is to load the new ones).
  VectorCacheLookup lookup(const std::string& project, std::int64_t version);
  // Ends the caller's load: keeps `vectors` unless they are older than the
  // project's kept ones or larger than the whole budget, dropping the least
  // recently used projects until the budget holds them. Vectors too large
  // are not loaded again for the same version (lookup gives load false).
  void publish(const std::string& project, std::shared_ptr<const ProjectVectors> vectors);
  // Ends the caller's load without keeping anything.
  void abandon(const std::string& project) noexcept;

  // Bytes of the kept vectors.
  std::size_t kept_bytes() const;

 private:
  struct Entry {
    std::shared_ptr<const ProjectVectors> vectors;
    bool loading = false;
    std::int64_t refused = -1;             // the version whose vectors were too large to keep
    std::list<std::string>::iterator use;  // place in uses_, valid while vectors is set
  };
  void drop_vectors(Entry& entry);

  mutable std::mutex mutex_;
  std::size_t budget_;
  std::size_t kept_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // kept projects, most recently used first
};

// The process's cache, used by the vector scan: made on first use, with
// kVectorCacheBytes.
VectorCache& kept_vectors();

}  // namespace ormelk::search
