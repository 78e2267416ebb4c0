/*
 * Answers two read-only project routes with figures computed on a blocking database read. Both
 * handlers take the same path: read the id, answer at once with an empty result when the store has
 * no database, otherwise run a job on the reader and turn its outcome into JSON. The tag ranking
 * is worked out here from the stored tag texts, while the stats come ready-made from the query
 * layer.
 */
#include "api/routes/memory_stats_routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/routes/session_common.hpp"
#include "db/blocking.hpp"
#include "db/memory_stats_queries.hpp"
#include "search/memory_record.hpp"
#include "search/tag_filter.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kTopTags = 25;

// The project's most frequent normalised tags, most frequent first; equal
// counts in the order the tags were first met.
std::vector<std::string> query_project_memory_tags(SQLite::Database& connection,
                                                   const std::string& project_id) {
  // `counts` keeps the tags in the order they were first met, and `slot` maps each tag to its
  // index there. Indexes stay valid while the vector grows, which pointers or references to its
  // elements would not.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::unordered_map<std::string, std::size_t> slot;
  db::for_each_project_memory_tags(connection, project_id, [&](std::string_view text) {
    for (const std::string& raw : search::parse_memory_tags(text)) {
      std::string tag = search::normalize_tag(raw);
      if (tag.empty()) continue;
      // The key is copied into the map, so `tag` is still whole when it is moved into `counts`.
      // For a new tag the mapped value is the size before the append, which is exactly the index
      // the entry gets.
      auto [it, fresh] = slot.try_emplace(tag, counts.size());
      if (fresh) counts.emplace_back(std::move(tag), 0);
      ++counts[it->second].second;
    }
  });
  // The stable sort is what keeps ties in first-met order: a:1, b:2, c:1 becomes b, a, c. It must
  // come before the cut, or a frequent tag met late could be dropped.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> top;
  for (std::size_t i = 0; i < counts.size() && i < kTopTags; ++i) {
    top.push_back(std::move(counts[i].first));
  }
  return top;
}

// The stats answer when there is no database. An ordered_json keeps the keys in the order they are
// written here.
ordered_json empty_stats() {
  ordered_json out = ordered_json::object();
  out["total_count"] = 0;
  out["by_type"] = ordered_json::array();
  out["validated_count"] = 0;
  out["avg_confidence"] = 0.0;
  out["sessions_with_memories"] = 0;
  return out;
}

}  // namespace

void register_memory_stats_routes(Router& router, const SharedAppState& state) {
  router.api("GET", "/projects/:id/memory-stats", with_state(state, get_project_memory_stats));
  router.api("GET", "/projects/:id/memory-tags", with_state(state, get_project_memory_tags));
}

asio::awaitable<HttpResponse> get_project_memory_stats(const AppState& state, HttpRequest,
                                                       PathParams params) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(path_id));
  const std::shared_ptr<db::Database>* db = state.store->database();
  if (db == nullptr) co_return json_response(200, empty_stats());

  // The job owns the id by move, so it does not depend on this coroutine's locals while it runs
  // elsewhere.
  auto job = session_detail::catching(
      [id = std::move(id)](SQLite::Database& c) { return db::project_memory_stats(c, id); });
  auto stats = co_await db::run_db_read_blocking(**db, std::move(job));
  // The outcome holds either a ready failure response or the stats, so the failure must be ruled
  // out before the std::get below, which would throw on it.
  if (auto* failure = std::get_if<HttpResponse>(&stats)) co_return std::move(*failure);
  co_return json_response(200, std::get<ordered_json>(stats));
}

asio::awaitable<HttpResponse> get_project_memory_tags(const AppState& state, HttpRequest,
                                                      PathParams params) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(path_id));
  // Built before the database check so that both paths share it: without a database the answer is
  // an empty `tags` array.
  json out = json::object();
  out["tags"] = json::array();
  const std::shared_ptr<db::Database>* db = state.store->database();
  if (db == nullptr) co_return json_response(200, out);

  auto job = session_detail::catching(
      [id = std::move(id)](SQLite::Database& c) { return query_project_memory_tags(c, id); });
  auto tags = co_await db::run_db_read_blocking(**db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&tags)) co_return std::move(*failure);
  out["tags"] = std::get<std::vector<std::string>>(std::move(tags));
  co_return json_response(200, out);
}

}  // namespace ormelk::api
