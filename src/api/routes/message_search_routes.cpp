/*
 * Serves the message search by turning a checked JSON body into a db::MessageSearch and running it
 * as a blocking read under the search limits. The body is checked before the store is asked for a
 * database, so a bad request is refused even when there is none.
 */
#include "api/routes/message_search_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/routes/memory_search_requests.hpp"
#include "api/routes/session_common.hpp"
#include "db/blocking.hpp"
#include "db/message_search_queries.hpp"
#include "db/search_limit.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

void register_message_search_routes(Router& router, const SharedAppState& state) {
  router.api("POST", "/search", with_state(state, search_messages));
}

asio::awaitable<HttpResponse> search_messages(const AppState& state, HttpRequest request,
                                              PathParams) {
  auto body = read_json_body(kSearchRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  const std::shared_ptr<db::Database>* db = state.store->database();
  if (db == nullptr) {
    json empty = json::object();
    empty["results"] = json::array();
    empty["total"] = 0;
    co_return json_response(200, empty);
  }
  // The search is converted here and owned by the job, so the job keeps no reference to the parsed
  // body.
  auto job = [search = message_search_of(std::get<json>(body))](db::Connection& reader) {
    return db::search_session_messages(reader, search);
  };
  // The limits are built from the database and the client watch of this request, so they belong to
  // this one search.
  auto task = session_detail::answered(db::run_db_search_blocking(
      **db, db::search_limits(**db, request.watch_client()), std::move(job)));
  auto hits = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&hits)) co_return std::move(*failure);
  auto& list = std::get<std::vector<json>>(hits);
  json out = json::object();
  // The size must be taken before the next line moves the list away. It counts the hits in this
  // answer.
  out["total_count"] = list.size();
  out["results"] = std::move(list);
  co_return json_response(200, out);
}

}  // namespace ormelk::api
