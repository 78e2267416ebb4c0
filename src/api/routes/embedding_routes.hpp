// The embedding back-fill route: POST /api/embeddings/backfill embeds every
// stored memory that has no vector, one after another on the blocking pool,
// and answers the counts when all have been tried.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "api/routes/app_state.hpp"
#include "db/embedding_queries.hpp"

namespace ormelk::db {
struct Database;
}

namespace ormelk::api {

// Registers the route on `router` (under /api, behind the key).
void register_embedding_routes(Router& router, const SharedAppState& state);

// POST /embeddings/backfill. Without a database {"processed":0}.
boost::asio::awaitable<HttpResponse> backfill_embeddings(const AppState& state, HttpRequest request,
                                                         PathParams params);

struct BackfillCounts {
  std::uint64_t embedded = 0;
  std::uint64_t failed = 0;
};

// Blocking: embeds each memory's "title\ncontent" with the process's model
// and stores its vector BLOB, locking the writer only around each INSERT.
// Each failure is logged at WARN and counted; the run always goes on.
BackfillCounts backfill_embeddings_task(std::vector<db::MemoryToEmbed> memories,
                                        std::shared_ptr<db::Database> db);

}  // namespace ormelk::api
