#include "api/routes/memory_search_routes.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api/routes/memory_search_requests.hpp"
#include "api/routes/session_common.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/project_lookup.hpp"
#include "db/search_limit.hpp"
#include "runtime/blocking.hpp"
#include "search/hybrid_search.hpp"
#include "search/memory_record.hpp"
#include "search/memory_search.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "ormelk::api::routes";
constexpr std::uint64_t kDefaultLimit = 20;

// One memory of the search answer: the memory JSON with `tags` written as
// the compact JSON text of the list instead of an array.
json search_memory_json(const search::Memory& m) {
  json out = search::memory_json(m);
  out["tags"] = json(m.tags).dump(-1, ' ', false, json::error_handler_t::replace);
  return out;
}

// The search of one request on a blocking thread. Every read, the project
// look-up included, runs on a reader under the one budget of the search; the
// writer is never taken.
std::vector<search::Memory> search_memories_query(
    const db::Database& db, const std::string& query, const std::optional<std::string>& project_id,
    std::uint64_t limit, const search::QueryEmbedder& embed,
    const std::shared_ptr<const db::StopSignal>& client) {
  db::SearchLimits limits = db::search_limits(db, client);
  if (!project_id) {
    return db::search_read(db, limits, [&](SQLite::Database& c) {
      return search::fts_search_all_memories(c, query, limit);
    });
  }
  std::optional<std::string> resolved;
  {
    db::ConnectionGuard guard = db::lock_reader(db, limits);
    try {
      resolved = db::resolve_project_id(guard.connection(), *project_id);
    } catch (const base::ServiceError&) {
      // a failed look-up names no project
    }
  }
  if (!resolved) return {};
  try {
    return search::hybrid_search_memories(db, query, *resolved, {}, limit, embed, limits);
  } catch (const base::ServiceError& error) {
    if (db::is_search_stop(error)) throw;
    base::log_debug(kTarget, "Hybrid search failed, falling back to FTS5: {}", error.detail());
  }
  return db::search_read(db, limits, [&](SQLite::Database& c) {
    return search::fts_search_memories(c, query, *resolved, {}, limit);
  });
}

}  // namespace

void register_memory_search_routes(Router& router, const SharedAppState& state) {
  router.api("POST", "/memories/search", with_state(state, search_memories));
}

asio::awaitable<HttpResponse> search_memories(const AppState& state, HttpRequest request,
                                              PathParams) {
  auto body = read_json_body(kSearchMemoriesRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  const json& fields = std::get<json>(body);

  const std::shared_ptr<db::Database>* db = state.store->database();
  if (db == nullptr) {
    json empty = json::object();
    empty["memories"] = json::array();
    empty["total"] = 0;
    co_return json_response(200, empty);
  }
  const std::int64_t limit = fields.value("limit", static_cast<std::int64_t>(kDefaultLimit));
  if (limit < 0) co_return error_response(400, "limit must not be negative");

  std::string query = fields["query"].get<std::string>();
  std::optional<std::string> project_id;
  if (fields.contains("project_id")) project_id = fields["project_id"].get<std::string>();
  auto job = [db = *db, query = std::move(query), project_id = std::move(project_id),
              limit = static_cast<std::uint64_t>(limit), embed = state.query_embedder,
              client = request.watch_client()] {
    return search_memories_query(*db, query, project_id, limit, embed, client);
  };
  std::vector<search::Memory> found;
  try {
    found = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& error) {
    co_return session_detail::failure_response(error);
  }

  if (!found.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(found.size());
    for (const search::Memory& m : found) ids.push_back(m.id);
    // The answer does not wait for the access record; one flush at a time
    // writes what every search queued.
    auto recording = (*db)->access_queue.record(*db, std::move(ids));
    co_await std::move(recording);
  }
  json out = json::object();
  out["memories"] = json::array();
  for (const search::Memory& m : found) out["memories"].push_back(search_memory_json(m));
  co_return json_response(200, out);
}

}  // namespace ormelk::api
