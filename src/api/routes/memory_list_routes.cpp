#include "api/routes/memory_list_routes.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "api/routes/memory_search_requests.hpp"
#include "api/routes/session_common.hpp"
#include "db/blocking.hpp"
#include "db/project_lookup.hpp"
#include "search/tag_filter.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A bound in memory: a negative value means none, as LIMIT does in SQLite.
std::uint64_t bound_of(std::int64_t value) {
  return value < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

// With a tag filter every row of the filtered, sorted list is examined in
// order until offset + limit of them have matched; the page is the matches
// after the first `offset` (a negative offset skips none, as in SQLite).
std::vector<json> tagged_page(SQLite::Database& connection, const MemoryListRequest& request) {
  const std::vector<std::string>& wanted = *request.tags;
  const std::uint64_t skip = request.offset < 0 ? 0 : static_cast<std::uint64_t>(request.offset);
  const std::uint64_t take = bound_of(request.limit);
  std::vector<json> page;
  if (take == 0) return page;
  std::uint64_t matched = 0;
  db::visit_memory_list(connection, request.filter, std::nullopt, [&](json item) {
    const json& tags = item["tags"];
    if (!search::memory_matches_tags(tags.is_string() ? tags.get_ref<const std::string&>() : "[]",
                                     wanted)) {
      return true;
    }
    if (matched++ >= skip) page.push_back(std::move(item));
    return page.size() < take;
  });
  return page;
}

// The page on the locked reader. A project value that names no project
// gives an empty page.
std::vector<json> list_memories_query(SQLite::Database& connection, MemoryListRequest request) {
  if (request.filter.project_id) {
    auto resolved = db::resolve_project_id(connection, *request.filter.project_id);
    if (!resolved) return {};
    request.filter.project_id = std::move(resolved);
  }
  if (request.tags) return tagged_page(connection, request);
  std::vector<json> page;
  db::visit_memory_list(connection, request.filter, db::RowWindow{request.limit, request.offset},
                        [&](json item) {
                          page.push_back(std::move(item));
                          return true;
                        });
  return page;
}

}  // namespace

void register_memory_list_routes(Router& router, const SharedAppState& state) {
  router.api("GET", "/memories", with_state(state, list_memories));
}

asio::awaitable<HttpResponse> list_memories(const AppState& state, HttpRequest request,
                                            PathParams) {
  auto query = read_query(kListMemoriesQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);

  const std::shared_ptr<db::Database>* db = state.store->database();
  if (db == nullptr) {
    json empty = json::object();
    empty["memories"] = json::array();
    empty["total"] = 0;
    co_return json_response(200, empty);
  }
  auto job =
      session_detail::catching([list = memory_list_request_of(std::get<json>(query))](
                                   SQLite::Database& c) { return list_memories_query(c, list); });
  auto page = co_await db::run_db_read_blocking(**db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&page)) co_return std::move(*failure);
  json out = json::object();
  out["memories"] = std::move(std::get<std::vector<json>>(page));
  co_return json_response(200, out);
}

}  // namespace ormelk::api
