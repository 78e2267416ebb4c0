/*
 * Starts marker detection for one session. The handler only describes the job, as a feature, a
 * start message and a function that builds the task, and leaves the checks, the permit and the
 * reply to start_session_job, which calls that function with the session id and the permit.
 */
#include "api/routes/marker_routes.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "ai/feature_gate.hpp"
#include "ai/job_events.hpp"
#include "ai/markers/job.hpp"
#include "api/routes/ai_route_common.hpp"
#include "api/routes/session_common.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kStartedMessage =
    "Marker detection started. Listen to SSE for progress.";

}  // namespace

void register_marker_routes(Router& router, const SharedAppState& state, ai::ConsoleSink console) {
  router.api("POST", "/ai/sessions/:id/markers",
             [state, console](HttpRequest request, PathParams params) {
               return run_with_state(state, detect_markers_handler, console, std::move(request),
                                     std::move(params));
             });
}

asio::awaitable<HttpResponse> detect_markers_handler(const AppState& state, ai::ConsoleSink console,
                                                     HttpRequest request, PathParams params) {
  // The false belongs with the unnamed bool of the lambda: detection has no force option, unlike
  // memory extraction.
  SessionJobRoute route{ai::AiFeature::MarkerDetection, false, kStartedMessage,
                        [console = std::move(console)](const AppState& state, std::string id, bool,
                                                       ai::AiTaskPermit permit) {
                          return ai::marker_detection_task(
                              database_of(state), sink_of(state), std::move(id), std::move(permit),
                              ai::default_marker_tools(console, state.ai_queue.children));
                        }};
  co_return co_await start_session_job(state, std::move(request), std::move(params),
                                       std::move(route));
}

}  // namespace ormelk::api
