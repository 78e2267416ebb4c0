/*
 * Admits and starts the AI jobs that work on a stored session, and holds the helpers their routes
 * share. start_session_job reads the id and the force flag, then admit_session_job checks the
 * feature gate, the database and the session before take_permit waits in the queue. The permit
 * then moves into the job, which is spawned, and the client gets a 202. A step that refuses
 * returns an HttpResponse in place of its result, and the callers pass it on unchanged.
 */
#include "api/routes/ai_route_common.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>

#include "ai/job_events.hpp"
#include "api/routes/request_readers.hpp"
#include "api/routes/session_common.hpp"
#include "base/error.hpp"
#include "db/blocking.hpp"
#include "db/memory_queries.hpp"

namespace ormelk::api {

// The sink holds its own copy of the sender, so it does not refer back to `state` and can be kept
// longer than the request.
ai::AiEventSink sink_of(const AppState& state) {
  return ai::ai_event_sink(
      [sender = state.ai_events](model::SharedAiEvent event) { sender.send(std::move(event)); });
}

// Null when the store is not a database. The shared pointer is copied, so the caller shares
// ownership.
std::shared_ptr<db::Database> database_of(const AppState& state) {
  const auto* database = state.store->database();
  return database ? *database : nullptr;
}

std::shared_ptr<ephemeral::EphemeralStore> in_memory_of(const AppState& state) {
  const auto* memory = state.store->in_memory();
  return memory ? *memory : nullptr;
}

// An empty result means the session exists and the caller may go on. `db` must not be null, as it
// is dereferenced unchecked. Both arguments are taken by value, so the coroutine owns them while
// it is suspended.
boost::asio::awaitable<std::optional<HttpResponse>> require_session(
    std::shared_ptr<db::Database> db, std::string session_id) {
  auto job = session_detail::catching(
      [id = std::move(session_id)](SQLite::Database& c) { return db::session_exists(c, id); });
  auto found = co_await db::run_db_blocking(*db, std::move(job));
  if (auto* failure = std::get_if<HttpResponse>(&found)) co_return std::move(*failure);
  if (!std::get<bool>(found)) co_return error_response(404, session_detail::kSessionNotFound);
  co_return std::nullopt;
}

namespace {

// Waits for a permit, or until the client goes away, whichever comes first;
// no permit in the second case. The connection is parked meanwhile.
boost::asio::awaitable<std::optional<ai::AiTaskPermit>> permit_unless_gone(ai::AiTaskQueue queue,
                                                                           ClientWatch& watch) {
  using namespace boost::asio::experimental::awaitable_operators;
  watch.park(true);
  // Clears the parked state on every way out, including an exception; without it the connection
  // would stay marked as parked after the wait.
  struct Unpark {
    ClientWatch& watch;
    ~Unpark() { watch.park(false); }
  } unpark{watch};
  // The wait that finishes first cancels the other. Index 0 is the permit and index 1 the client's
  // departure.
  auto first = co_await (ai::acquire_ai_permit(std::move(queue)) || watch.until_gone());
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

}  // namespace

// Empties the request's body, so whatever is needed from it must be read before this call.
// `request` is a reference and has to outlive the wait.
boost::asio::awaitable<std::variant<ai::AiTaskPermit, HttpResponse>> take_permit(
    ai::AiTaskQueue queue, HttpRequest& request) {
  // Read by now; a request may wait long.
  std::string().swap(request.body);
  // Taken before the wait, so that a departure during it can be seen afterwards.
  const auto gone = request.watch_client();
  std::string failure;
  try {
    std::optional<ai::AiTaskPermit> permit;
    if (request.client_watch) {
      permit = co_await permit_unless_gone(std::move(queue), *request.client_watch);
    } else {
      // Without a client watch nothing cuts the wait short, and a departure is noticed only once
      // the permit has come.
      permit = co_await ai::acquire_ai_permit(std::move(queue));
    }
    // A client that left while its request waited gets no job.
    if (permit && !(gone && gone->stopped())) co_return std::move(*permit);
    // Reached without a permit, or with one whose client has left; in that case the permit is
    // destroyed on return.
    co_return empty_response(kClientGoneStatus);
  } catch (const base::ServiceError& e) {
    failure = e.detail();
  }
  co_return error_response(503, failure);
}

boost::asio::awaitable<std::variant<ai::AiTaskPermit, HttpResponse>> admit_session_job(
    const AppState& state, ai::AiFeature feature, std::string session_id, HttpRequest& request) {
  // The wait for a permit comes last, so a request that is bound to be refused does not queue
  // first.
  auto gate = ai::require_ai_feature(state.config_path, feature);
  std::optional<ai::GateRefusal> refusal = co_await std::move(gate);
  if (refusal) co_return error_response(refusal->status, refusal->error);
  // Also a file that names "db" while the service runs in memory.
  if (!database_of(state)) co_return error_response(501, session_detail::kNotInEphemeral);

  // require_session dereferences the database, so the test above has to stay in front of it.
  auto check = require_session(database_of(state), std::move(session_id));
  std::optional<HttpResponse> missing = co_await std::move(check);
  if (missing) co_return std::move(*missing);

  auto take = take_permit(state.ai_queue, request);
  co_return co_await std::move(take);
}

// 202 because the job has only been started; its outcome is not part of this answer.
HttpResponse job_started(const std::string& session_id, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["status"] = "started";
  body["session_id"] = session_id;
  body["message"] = message;
  return json_response(202, body);
}

boost::asio::awaitable<HttpResponse> start_session_job(const AppState& state, HttpRequest request,
                                                       PathParams params, SessionJobRoute route) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(path_id));
  // Must run before admission, which empties the body. Routes that do not read the flag leave the
  // body alone and get false.
  const bool force = route.reads_force && read_force_body(request);

  auto admit = admit_session_job(state, route.feature, id, request);
  auto permit = co_await std::move(admit);
  if (auto* refusal = std::get_if<HttpResponse>(&permit)) co_return std::move(*refusal);
  // The permit moves into the job, while `id` is copied because the answer below still needs it.
  auto job = route.start(state, id, force, std::get<ai::AiTaskPermit>(std::move(permit)));
  // Awaited before the answer is built, so "started" is not reported when spawning throws.
  co_await ai::spawn_job(std::move(job));
  co_return job_started(id, route.started_message);
}

}  // namespace ormelk::api
