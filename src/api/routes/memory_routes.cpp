/*
 * Starts memory extraction for a session, and ranks a project's memories or reports their
 * statistics within the request. Extraction is only described here and handed to
 * start_session_job. The two project handlers follow one path: decode the id, give a zero-filled
 * 200 answer if there is no database, check on the reader that the project exists, then run the
 * work. That work can fail in two ways, by a returned error string or by an exception, and both
 * become a 500 with different wording.
 */
#include "api/routes/memory_routes.hpp"

#include <utility>

#include "ai/feature_gate.hpp"
#include "ai/job_events.hpp"
#include "ai/memories/extraction.hpp"
#include "ai/memories/ranking.hpp"
#include "api/routes/ai_route_common.hpp"
#include "api/routes/session_common.hpp"
#include "db/blocking.hpp"
#include "db/memory_queries.hpp"
#include "db/memory_ranking_queries.hpp"
#include "db/project_lookup.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kStartedMessage =
    "Memory extraction started. Listen to SSE for progress.";
constexpr std::string_view kProjectNotFound = "Project not found";
// Used when the query has no batch_size: ?batch_size=50 ranks with 50, and no parameter ranks with
// 500.
constexpr std::uint64_t kDefaultBatchSize = 500;

constexpr FieldSpec kRankQueryFields[] = {{"batch_size", kU64}};
constexpr RecordSpec kRankMemoriesQuery{"struct RankMemoriesQuery", kRankQueryFields};

// check_project_exists: on the reader; a failure counts as absent.
asio::awaitable<bool> project_exists(std::shared_ptr<db::Database> db, std::string id) {
  auto job = [id](SQLite::Database& c) {
    try {
      return db::project_exists(c, id);
    } catch (const std::exception&) {
      // Both callers turn this false into a 404, so a failed lookup reads to the client as
      // "Project not found", not as a 500.
      return false;
    }
  };
  // The db parameter is a shared pointer held by value in the coroutine frame, so the database
  // stays alive until the read has finished.
  co_return co_await db::run_db_read_blocking(*db, std::move(job));
}

json transition_json(const ai::StateTransition& t) {
  json out = json::object();
  out["memory_id"] = t.memory_id;
  out["from_state"] = t.from_state;
  out["to_state"] = t.to_state;
  out["score"] = t.score;  // written as null when not finite
  out["reason"] = t.reason;
  return out;
}

json ranking_json(const ai::RankingResult& result) {
  json out = json::object();
  out["project_id"] = result.project_id;
  out["memories_evaluated"] = result.memories_evaluated;
  out["promoted"] = result.promoted;
  out["demoted"] = result.demoted;
  out["removed"] = result.removed;
  out["unchanged"] = result.unchanged;
  // Set before the loop so that a run without transitions writes [] and not a missing field.
  out["transitions"] = json::array();
  for (const auto& t : result.transitions) out["transitions"].push_back(transition_json(t));
  return out;
}

// For exceptions only: one whose what() is "x" gives "Task panicked: x", while an error string
// returned by the work is sent without the prefix.
HttpResponse task_panicked(const std::exception& e) {
  return error_response(500, std::string("Task panicked: ") + e.what());
}

}  // namespace

void register_memory_routes(Router& router, const SharedAppState& state) {
  router.api("POST", "/ai/sessions/:id/memories", with_state(state, extract_memories_handler));
  router.api("POST", "/projects/:id/rank-memories", with_state(state, rank_memories_handler));
  router.api("GET", "/projects/:id/ranking-stats", with_state(state, ranking_stats_handler));
}

asio::awaitable<HttpResponse> extract_memories_handler(const AppState& state, HttpRequest request,
                                                       PathParams params) {
  // The true goes with the force argument of the lambda, which is passed on to the extraction
  // task; JobStarter::Route marks the job as started by a request.
  SessionJobRoute route{
      ai::AiFeature::MemoryExtraction, true, kStartedMessage,
      [](const AppState& state, std::string id, bool force, ai::AiTaskPermit permit) {
        return ai::memory_extraction_task(
            database_of(state), sink_of(state), std::move(id), force, std::move(permit),
            ai::default_memory_tools(state.ai_queue.children), ai::JobStarter::Route);
      }};
  co_return co_await start_session_job(state, std::move(request), std::move(params),
                                       std::move(route));
}

asio::awaitable<HttpResponse> rank_memories_handler(const AppState& state, HttpRequest request,
                                                    PathParams params) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(path_id));
  auto query = read_query(kRankMemoriesQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);

  // The query has been checked by now, so a bad batch_size is refused even without a database. The
  // project is not looked up in this case, so an unknown id also gets the zeros, and the body has
  // just these three counters.
  if (!database_of(state)) {
    json body = json::object();
    body["promoted"] = 0;
    body["demoted"] = 0;
    body["removed"] = 0;
    co_return json_response(200, body);
  }
  const std::uint64_t batch_size = std::get<json>(query).value("batch_size", kDefaultBatchSize);
  auto exists = project_exists(database_of(state), id);
  if (!co_await std::move(exists)) co_return error_response(404, kProjectNotFound);

  // Declared outside the try block because the result is examined after it, where a returned error
  // string is told apart from a ranking.
  ai::RankingOutcome outcome;
  try {
    auto run = ai::rank_project_job(database_of(state), id, batch_size);
    outcome = co_await std::move(run);
  } catch (const std::exception& e) {
    co_return task_panicked(e);
  }
  if (auto* error = std::get_if<std::string>(&outcome)) co_return error_response(500, *error);
  co_return json_response(200, ranking_json(std::get<ai::RankingResult>(outcome)));
}

asio::awaitable<HttpResponse> ranking_stats_handler(const AppState& state, HttpRequest,
                                                    PathParams params) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(path_id));
  // Mirrors an empty project: the id is echoed, the counts are zero, by_state is an empty object
  // and the time of the last ranking is null. As in ranking, no project lookup comes first.
  if (!database_of(state)) {
    json body = json::object();
    body["project_id"] = id;
    body["total_memories"] = 0;
    body["by_state"] = json::object();
    body["avg_confidence"] = 0.0;
    body["last_ranked_at"] = nullptr;
    co_return json_response(200, body);
  }
  auto exists = project_exists(database_of(state), id);
  if (!co_await std::move(exists)) co_return error_response(404, kProjectNotFound);

  // Holds either the finished statistics object, sent as it is, or an error text for the 500
  // answer.
  std::variant<json, std::string> stats;
  try {
    auto job = [id](SQLite::Database& c) { return db::memory_ranking_stats(c, id); };
    stats = co_await db::run_db_blocking(*database_of(state), std::move(job));
  } catch (const std::exception& e) {
    co_return task_panicked(e);
  }
  if (auto* error = std::get_if<std::string>(&stats)) co_return error_response(500, *error);
  co_return json_response(200, std::get<json>(stats));
}

}  // namespace ormelk::api
