/*
 * Gives a batch of memories their vectors, one memory after another. One database job reads the
 * batch; then each memory passes through a pool job that computes its vector and a second database
 * job that stores it. A failed read ends the refresh with its text, while a failure reported for
 * one memory is only logged and counted.
 */
#include "scheduler/embedding_refresh.hpp"

#include "base/log.hpp"
#include "db/blocking.hpp"
#include "db/connection.hpp"
#include "db/maintenance_queries.hpp"
#include "embeddings/vector_blob.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/cleanup_jobs.hpp"

namespace ormelk::scheduler {
namespace {

constexpr std::string_view kTarget = "ormelk::scheduler::tasks::embedding_refresh";

using Rows = std::variant<std::vector<db::MemoryToEmbed>, std::string>;

}  // namespace

boost::asio::awaitable<std::variant<EmbeddingRefreshStats, std::string>> refresh_missing_embeddings(
    std::shared_ptr<db::Database> db, std::string project_id, std::uint64_t batch_size,
    ai::MemoryEmbedder embed) {
  auto read = [project_id, limit = sql_limit(batch_size)](SQLite::Database& connection) -> Rows {
    return db::read_project_memories_without_embeddings(connection, project_id, limit);
  };
  Rows rows = co_await db::run_db_blocking(*db, std::move(read));
  if (auto* error = std::get_if<std::string>(&rows)) co_return std::move(*error);

  EmbeddingRefreshStats stats;
  for (auto& memory : std::get<std::vector<db::MemoryToEmbed>>(rows)) {
    // Counted before the outcome is known; each pass then raises exactly one of the other two, so
    // three memories with one failure give 3, 2 and 1.
    ++stats.missing;
    // `embed` is copied because later memories need it too, and the closure owns its joined text.
    auto compute = [embed, text = memory.title + "\n" + memory.content] { return embed(text); };
    auto vector = co_await runtime::run_blocking(std::move(compute));
    if (auto* error = std::get_if<std::string>(&vector)) {
      base::log_warn(kTarget, "Failed to embed memory {}: {}", memory.id, *error);
      ++stats.failed;
      continue;
    }
    // The blob is encoded while the closure is built, before the database job starts, so that job
    // only has to write.
    auto store = [id = memory.id,
                  bytes = embeddings::encode_embedding_blob(std::get<std::vector<float>>(vector))](
                     SQLite::Database& connection) -> std::optional<std::string> {
      // Turning the SQLite exception into text lets the loop go on to the next memory.
      try {
        db::store_memory_embedding(connection, id, bytes);
        return std::nullopt;
      } catch (const SQLite::Exception& error) {
        return db::database_error(error).detail();
      }
    };
    auto failure = co_await db::run_db_blocking(*db, std::move(store));
    if (failure) {
      base::log_warn(kTarget, "Failed to store embedding for memory {}: {}", memory.id, *failure);
      ++stats.failed;
    } else {
      ++stats.embedded;
    }
  }
  co_return stats;
}

}  // namespace ormelk::scheduler
