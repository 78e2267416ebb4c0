// The embedding refresh of one project: memories that are not removed and
// have no stored vector get one.
//
// The rows are read under the writer lock, which is then released: each
// text is embedded without any lock (a first model load can take long) and
// the lock is taken again for each vector's INSERT. A memory that fails to
// embed or to store is logged at WARN and found again by the next run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ai/memories/embedding.hpp"
#include "db/database.hpp"

namespace ormelk::scheduler {

// missing = embedded + failed.
struct EmbeddingRefreshStats {
  std::uint64_t missing = 0;   // memories read, each without a vector
  std::uint64_t embedded = 0;  // vectors computed and stored
  std::uint64_t failed = 0;    // memories whose vector failed to compute or store
};

// At most `batch_size` memories of the project. `embed` runs on the
// blocking pool (the process-wide model by default). Errors: "Failed to
// prepare query: {}", "Failed to query memories: {}".
boost::asio::awaitable<std::variant<EmbeddingRefreshStats, std::string>> refresh_missing_embeddings(
    std::shared_ptr<db::Database> db, std::string project_id, std::uint64_t batch_size,
    ai::MemoryEmbedder embed);

}  // namespace ormelk::scheduler
