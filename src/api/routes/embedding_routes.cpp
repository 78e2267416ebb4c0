/*
 * Finds the memories that lack a vector, embeds and stores them in one blocking job, and reports
 * the counts as JSON. The handler runs two jobs in turn: a database query for the list, then
 * backfill_embeddings_task over that list. Failures of a single memory travel as text and end up
 * in the failed count, while a failed query or an exception escaping the second job becomes a 500.
 */
#include "api/routes/embedding_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "api/routes/ai_route_common.hpp"
#include "base/log.hpp"
#include "db/blocking.hpp"
#include "db/database.hpp"
#include "embeddings/embed_text.hpp"
#include "embeddings/embedding_model.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::api {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "ormelk::api::routes";

json error_body(std::string text) { return json{{"error", std::move(text)}}; }

// The vector BLOB of one memory's text, or the embedding's failure text.
std::variant<std::vector<std::uint8_t>, std::string> embed_memory(const db::MemoryToEmbed& memory) {
  // The model is requested for each memory, so when it cannot be had, each memory fails by itself:
  // three memories give three warnings and a failed count of 3.
  auto model = embeddings::get_embedding_model();
  if (!model) return model.error();
  auto vector = embeddings::embed_text(*model.value(), memory.title + "\n" + memory.content);
  if (!vector) return vector.error();
  return embeddings::encode_embedding_blob(vector.value());
}

// SQLite's message when the INSERT failed.
std::optional<std::string> store(const db::Database& db, std::int64_t id,
                                 const std::vector<std::uint8_t>& blob) {
  // The guard lasts for this one INSERT. The slow embedding has finished before the call, so other
  // users of the connection can get in between two memories.
  db::ConnectionGuard guard = db::lock_connection(db);
  try {
    db::store_memory_embedding(guard.connection(), id, blob);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

}  // namespace

void register_embedding_routes(Router& router, const SharedAppState& state) {
  router.api("POST", "/embeddings/backfill", with_state(state, backfill_embeddings));
}

BackfillCounts backfill_embeddings_task(std::vector<db::MemoryToEmbed> memories,
                                        std::shared_ptr<db::Database> db) {
  BackfillCounts counts;
  for (const db::MemoryToEmbed& memory : memories) {
    auto blob = embed_memory(memory);
    if (auto* error = std::get_if<std::string>(&blob)) {
      base::log_warn(kTarget, "Failed to embed memory {}: {}", memory.id, *error);
      ++counts.failed;
      // Skips the store, so a memory raises exactly one counter. Of five memories with one failed
      // embedding and one failed INSERT, the result is 3 embedded and 2 failed.
      continue;
    }
    if (auto error = store(*db, memory.id, std::get<0>(blob))) {
      base::log_warn(kTarget, "Failed to store embedding for memory {}: {}", memory.id, *error);
      ++counts.failed;
    } else {
      ++counts.embedded;
    }
  }
  return counts;
}

boost::asio::awaitable<HttpResponse> backfill_embeddings(const AppState& state, HttpRequest request,
                                                         PathParams params) {
  if (!database_of(state)) co_return json_response(200, json{{"processed", 0}});

  using Found = std::variant<std::vector<db::MemoryToEmbed>, std::string>;
  // A query error is caught inside the job and returned as text, which lets the handler tell it
  // from a list and answer with its own message.
  auto query = [](SQLite::Database& connection) -> Found {
    try {
      return db::find_memories_without_embeddings(connection);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  };
  Found found = co_await db::run_db_blocking(*database_of(state), std::move(query));
  if (auto* error = std::get_if<std::string>(&found)) {
    co_return json_response(500, error_body(fmt::format("Failed to query: {}", *error)));
  }
  auto memories = std::get<0>(std::move(found));
  // Read before the list is moved into the job below, since the final message and the total still
  // need it.
  const std::uint64_t total = memories.size();
  if (total == 0) {
    co_return json_response(
        200, json{{"backfilled", 0}, {"message", "All memories already have embeddings"}});
  }

  // The job owns the list and a share of the database, so it borrows nothing from this coroutine's
  // frame. It is mutable because both captures are moved out when it runs.
  auto job = [memories = std::move(memories), db = database_of(state)]() mutable {
    return backfill_embeddings_task(std::move(memories), std::move(db));
  };
  // Stays empty only if the job threw. Memories that failed singly still lead to a 200, even when
  // none was embedded.
  std::optional<BackfillCounts> counts;
  std::string failure;
  try {
    counts = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!counts) {
    co_return json_response(500, error_body(fmt::format("Backfill task failed: {}", failure)));
  }
  json body = json::object();
  body["backfilled"] = counts->embedded;
  body["failed"] = counts->failed;
  body["message"] = fmt::format("Backfill complete: {} embedded, {} failed out of {} total",
                                counts->embedded, counts->failed, total);
  body["total"] = total;
  co_return json_response(200, body);
}

}  // namespace ormelk::api
