// What the AI route groups share: the job's event sink, the backend, the
// session check, the permit wait, and the one shape of the routes that start
// an AI session job.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/feature_gate.hpp"
#include "ai/job_events.hpp"
#include "ai/queue.hpp"
#include "api/http/http_message.hpp"
#include "api/http/router.hpp"
#include "api/routes/app_state.hpp"

namespace ormelk::api {

// A sink that sends a job's reports to the state's AI event channel.
ai::AiEventSink sink_of(const AppState& state);

// The store's database, or null in memory; and the reverse. The AI jobs work
// on one backend each, so these route groups hand them the one that is open.
std::shared_ptr<db::Database> database_of(const AppState& state);
std::shared_ptr<ephemeral::EphemeralStore> in_memory_of(const AppState& state);

// The session check of the AI session routes, on the writer: nothing when
// the session has a row, else 404 "Session not found" or 500 with the
// database's text.
boost::asio::awaitable<std::optional<HttpResponse>> require_session(
    std::shared_ptr<db::Database> db, std::string session_id);

// The status of the answer to a request whose client went away while it
// waited; no client reads it.
inline constexpr unsigned kClientGoneStatus = 499;

// Waits for an AI permit in arrival order, for `request`, whose body has
// been read (it is dropped meanwhile). A client that goes away while it
// waits gives up its place (the kClientGoneStatus answer); over HTTP/1.1
// its connection counts as waiting meanwhile, so the server may close it
// to make room. A closed queue gives the 503 answer with the failure's text.
boost::asio::awaitable<std::variant<ai::AiTaskPermit, HttpResponse>> take_permit(
    ai::AiTaskQueue queue, HttpRequest& request);

// What the AI session routes of the database check before their job starts,
// in this order: the feature gate (its refusal), a database (501 "Not
// available in ephemeral mode" in memory), the session row (404 or 500) and
// an AI permit for `request` (take_permit). Gives the permit, or the
// answer that refuses the request.
boost::asio::awaitable<std::variant<ai::AiTaskPermit, HttpResponse>> admit_session_job(
    const AppState& state, ai::AiFeature feature, std::string session_id, HttpRequest& request);

// The 202 answer of an AI session job that started: status "started", the
// session id and `message`.
HttpResponse job_started(const std::string& session_id, std::string_view message);

// What one AI session route of the database starts once admitted.
struct SessionJobRoute {
  ai::AiFeature feature;
  bool reads_force = false;  // the body's "force" flag goes to `start`
  std::string_view started_message;
  std::function<boost::asio::awaitable<void>(const AppState& state, std::string session_id,
                                             bool force, ai::AiTaskPermit permit)>
      start;
};

// The one shape of those routes: the session id of the path (its refusal),
// the force flag of the body, admit_session_job (its refusal), the job
// spawned without waiting for it, then job_started.
boost::asio::awaitable<HttpResponse> start_session_job(const AppState& state, HttpRequest request,
                                                       PathParams params, SessionJobRoute route);

}  // namespace ormelk::api
