// Decoded memory vectors of projects, kept between searches so the vector
// scan (search/vector_scan.hpp) does not read every embedding row each time.
// Each Database owns one (Database::kept_vectors).
//
// Whether kept vectors are still the database's is told by the row of
// memory_vector_version: its file_id, drawn at random when the file is
// created, tells database files apart, and triggers raise its version with
// every change that can alter a project's vector rows or their order (an
// embedding written or removed; a memory's id, project, kind, state or
// confidence changed; a memory removed; a memory written over an embedding
// already stored for its id), in the same transaction as the change,
// whichever connection or process makes it. Each raise also draws a new
// random stamp, so the pair of version and stamp names one state of the
// file's vectors even when the version comes back to a number it had before
// (an older copy of the file restored into it, then changed). Each raise
// notes the memory ids it concerns in memory_vector_changes under the new
// version, with the stamp it raised from, so vectors kept at an older
// version can be brought up to date by reading only the rows that changed,
// once the notes show that the file went through the kept state. Vectors
// loaded under one version and stamp are used only by a reader that sees
// that same version and stamp of the same file, so one cache serves every
// connection of the database.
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

namespace ormelk::db {

// What all kept projects of one database may take together, counted by
// ProjectVectors::bytes.
inline constexpr std::size_t kVectorCacheBytes = std::size_t{256} << 20;

// The state of a file's vectors: memory_vector_version's version and stamp.
struct VectorVersion {
  std::int64_t number = 0;
  std::int64_t stamp = 0;
  bool operator==(const VectorVersion&) const = default;
};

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
  // Rows of `dims` floats in blocks of the scoring kernel's lanes
  // (search/vector_kernel.hpp); other rows hold zeros there.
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
  VectorVersion version;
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
  // abandon. False while another caller loads them.
  bool load = false;
  // With load: the vectors kept until now, of a lower version number, which
  // the cache no longer holds; the caller may make the new ones from them
  // when the file's notes show it went through their state.
  std::shared_ptr<const ProjectVectors> older;
};

// Kept vectors by key (the file and the project). Safe to share between
// threads.
class VectorCache {
 public:
  explicit VectorCache(std::size_t budget_bytes = kVectorCacheBytes) : budget_(budget_bytes) {}

  // Kept vectors of any other version are dropped here: those of a lower
  // number are given to the caller that is to load the new ones. A reader
  // that sees a lower number than the kept one (a read begun before the
  // last change, or an older copy of the file restored into it) loads its
  // own, from which the next change is patched again.
  VectorCacheLookup lookup(const std::string& project, VectorVersion version);
  // Ends the caller's load: keeps `vectors` unless they are larger than the
  // whole budget, dropping the least recently used projects until the budget
  // holds them. Vectors too large are not loaded again for the same version
  // (lookup gives load false).
  void publish(const std::string& project, std::shared_ptr<const ProjectVectors> vectors);
  // Ends the caller's load without keeping anything.
  void abandon(const std::string& project) noexcept;

  // Bytes of the kept vectors.
  std::size_t kept_bytes() const;

 private:
  struct Entry {
    std::shared_ptr<const ProjectVectors> vectors;
    bool loading = false;
    bool refused = false;  // vectors too large to keep, at version `refused_at`
    VectorVersion refused_at;
    std::list<std::string>::iterator use;  // place in uses_, valid while vectors is set
  };
  void drop_vectors(Entry& entry);

  mutable std::mutex mutex_;
  std::size_t budget_;
  std::size_t kept_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // kept projects, most recently used first
};

}  // namespace ormelk::db
