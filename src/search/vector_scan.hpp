// The vector stage of the hybrid search: every stored embedding of a
// project's memories scored against the query, and the best of them.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/vector_cache.hpp"
#include "search/memory_search.hpp"
#include "search/vector_score.hpp"

namespace ormelk::db {
class Connection;  // db/connection.hpp
}  // namespace ormelk::db

namespace ormelk::search {

// The best `keep` of the project's memories not in state "removed" (of the
// given kinds; empty: all) that have an embedding BLOB, by
// cosine_similarity to `query`, highest first; a NaN score ranks below
// every number. Equal scores keep scan order: without kinds, state, then
// confidence highest first, then id; with kinds, id. A BLOB of another
// length, or a zero one, scores 0; a row whose embedding is not a BLOB is
// passed over.
//
// Runs on `connection`, which the caller holds, inside the caller's
// transaction when one is open, else inside a read transaction of its own.
// The project's decoded vectors are taken from `cache` (the database's
// kept_vectors) when it holds them for the file, version and stamp the
// transaction sees, else read from the rows (and kept there for the next
// scan when no other scan is loading them): when the cache held them at a
// lower version and the notes of the changes since start from their stamp,
// only the rows noted as changed are read, and the kept chunks they do not
// touch are shared. A file without a readable version row (or one without
// its stamp) is read row by row and nothing is kept.
//
// Throws ServiceError (Database) whose detail() is "Failed to prepare
// vector search: {}" or "Failed to execute vector search: {}".
std::vector<ScoredId> scan_project_vectors(db::Connection& connection,
                                           const std::string& project_id, MemoryTypes types,
                                           const QueryVector& query, std::uint64_t keep,
                                           db::VectorCache& cache);

// The best `keep` of scored rows offered one by one, as rank_scored_ids
// ranks them, with each row's place in the order of ties given by the
// caller (`tie`, lower first; distinct per row).
class TopScored {
 public:
  explicit TopScored(std::uint64_t keep) : keep_(keep) {}
  void offer(float score, std::int64_t id, std::int64_t tie);
  // Best first; leaves the collector empty.
  std::vector<ScoredId> take();

 private:
  struct Entry {
    float key;
    std::int64_t tie;
    std::int64_t id;
    float score;
  };
  static bool better(const Entry& a, const Entry& b) noexcept;

  std::uint64_t keep_;
  std::vector<Entry> heap_;  // worst on top
};

}  // namespace ormelk::search
