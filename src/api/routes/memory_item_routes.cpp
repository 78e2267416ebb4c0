/*
 * Reads, edits and softly removes a single memory by its numeric id. Each handler first turns the
 * path id into a number, then looks for the database, then runs one query through
 * session_detail::catching, whose result is either the value or a finished error answer. Reads go
 * through run_db_read_blocking and writes through run_db_blocking. The writes return a count of
 * changed rows, and a count of zero is how they learn that the memory does not exist.
 */
#include "api/routes/memory_item_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/routes/memory_search_requests.hpp"
#include "api/routes/session_common.hpp"
#include "db/blocking.hpp"
#include "db/memory_item_queries.hpp"
#include "model/memory_type.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kMemoryNotFound = "Memory not found";

HttpResponse id_response(std::int64_t id) {
  json out = json::object();
  out["id"] = id;
  return json_response(200, out);
}

// A state the memories table takes, or the 422 answer naming them.
std::optional<HttpResponse> refuse_state(const std::optional<std::string>& state) {
  // No state given and a known state both pass, so nullopt means nothing to refuse, not that a
  // state is present.
  if (!state || model::parse_memory_state(*state)) return std::nullopt;
  return error_response(422, "Invalid state: " + *state + " (allowed: new, low, high, removed)");
}

// The changed-row count of a write, or its 500 answer.
using Changed = std::variant<std::int64_t, HttpResponse>;

}  // namespace

void register_memory_item_routes(Router& router, const SharedAppState& state) {
  router.api("GET", "/memories/:id", with_state(state, get_memory));
  router.api("PATCH", "/memories/:id", with_state(state, update_memory));
  router.api("DELETE", "/memories/:id", with_state(state, delete_memory));
}

asio::awaitable<HttpResponse> get_memory(const AppState& state, HttpRequest, PathParams params) {
  auto path_id = read_path_i64(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  const std::int64_t id = std::get<std::int64_t>(path_id);
  const std::shared_ptr<db::Database>* db = state.store->database();
  // Without a database the text is the general "Not found"; "Memory not found" is kept for a
  // database that has no such row.
  if (db == nullptr) co_return error_response(404, kNotFound);

  auto job =
      session_detail::catching([id](SQLite::Database& c) { return db::load_memory_item(c, id); });
  auto found = co_await db::run_db_read_blocking(**db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&found)) co_return std::move(*failure);
  auto& item = std::get<std::optional<json>>(found);
  // An empty optional is a query that worked and found no row, which is why it is told apart from
  // the failure above.
  if (!item) co_return error_response(404, kMemoryNotFound);
  co_return json_response(200, *item);
}

asio::awaitable<HttpResponse> update_memory(const AppState& state, HttpRequest request,
                                            PathParams params) {
  auto path_id = read_path_i64(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  const std::int64_t id = std::get<std::int64_t>(path_id);
  // The body is checked before the database is looked for, so a malformed one is refused even when
  // there is no database. The state name is checked later, so without a database a bad state gets
  // the 404, not the 422.
  auto body = read_json_body(kUpdateMemoryRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  const std::shared_ptr<db::Database>* db = state.store->database();
  if (db == nullptr) co_return error_response(404, kNotFound);

  db::MemoryChanges changes = memory_changes_of(std::get<json>(body));
  // A body that sets no field has nothing to write and is answered without a query: PATCH
  // /memories/7 with {} gives {"id": 7} whether or not row 7 exists.
  if (changes.empty()) co_return id_response(id);
  if (auto refusal = refuse_state(changes.state)) co_return std::move(*refusal);
  auto job = session_detail::catching([id, changes = std::move(changes)](SQLite::Database& c) {
    return db::update_memory_fields(c, id, changes);
  });
  Changed changed = co_await db::run_db_blocking(**db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&changed)) co_return std::move(*failure);
  // The update is not preceded by a lookup; zero changed rows stands for an unknown id.
  if (std::get<std::int64_t>(changed) == 0) co_return error_response(404, kMemoryNotFound);
  co_return id_response(id);
}

asio::awaitable<HttpResponse> delete_memory(const AppState& state, HttpRequest, PathParams params) {
  auto path_id = read_path_i64(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  const std::int64_t id = std::get<std::int64_t>(path_id);
  const std::shared_ptr<db::Database>* db = state.store->database();
  if (db == nullptr) co_return error_response(404, kNotFound);

  auto job = session_detail::catching(
      [id](SQLite::Database& c) { return db::mark_memory_removed(c, id); });
  Changed changed = co_await db::run_db_blocking(**db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&changed)) co_return std::move(*failure);
  if (std::get<std::int64_t>(changed) == 0) co_return error_response(404, kMemoryNotFound);
  // Success has no body here, unlike the update, which sends the id back.
  co_return empty_response(204);
}

}  // namespace ormelk::api
