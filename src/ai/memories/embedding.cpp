/*
 * Computes the vector of one memory's text and stores it as a blob, giving up quietly when a step
 * fails. The task first runs the embedder on the blocking pool, then hands the encoded result to a
 * database job. Failures of the first stage are logged at debug, those of the second are dropped.
 */
#include "ai/memories/embedding.hpp"

#include <exception>

#include "base/log.hpp"
#include "db/blocking.hpp"
#include "db/embedding_queries.hpp"
#include "embeddings/embed_text.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::ai {
namespace {

constexpr std::string_view kTarget = "ormelk::ai::memory";

}  // namespace

std::variant<std::vector<float>, std::string> embed_memory_text(const std::string& text) {
  auto model = embeddings::get_embedding_model();
  if (!model) return model.error();
  auto vector = embeddings::embed_text(*model.value(), text);
  if (!vector) return vector.error();
  return std::move(vector).value();
}

boost::asio::awaitable<void> embed_memories_task(std::shared_ptr<db::Database> db,
                                                 std::int64_t memory_id, std::string text,
                                                 MemoryEmbedder embed) {
  std::variant<std::vector<float>, std::string> outcome;
  // A separate flag is needed because a default outcome holds an empty vector, which would
  // otherwise look like a successful embedding after an exception.
  bool panicked = false;
  std::string panic;
  try {
    auto job = [embed = std::move(embed), text = std::move(text)]() { return embed(text); };
    outcome = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& error) {
    panicked = true;
    panic = error.what();
  } catch (...) {
    panicked = true;
    panic = "unknown failure";
  }
  if (panicked) {
    base::log_debug(kTarget, "Embedding task panicked for memory {}: {}", memory_id, panic);
    co_return;
  }
  if (auto* error = std::get_if<std::string>(&outcome)) {
    base::log_debug(kTarget, "Embedding generation failed for memory {}: {}", memory_id, *error);
    co_return;
  }
  // The string alternative has already returned above, so std::get finds the vector here. The blob
  // is encoded before the job starts, so the connection is not occupied by that work.
  auto store = [memory_id, bytes = embeddings::encode_embedding_blob(std::get<std::vector<float>>(
                               outcome))](SQLite::Database& connection) {
    try {
      db::store_memory_embedding(connection, memory_id, bytes);
    } catch (const std::exception&) {
      // A memory deleted meanwhile, a busy database: no vector, no log line.
    }
  };
  // The job swallows its own std::exceptions; this handler covers those raised by run_db_blocking
  // itself.
  try {
    co_await db::run_db_blocking(*db, std::move(store));
  } catch (const std::exception&) {
  }
}

}  // namespace ormelk::ai
