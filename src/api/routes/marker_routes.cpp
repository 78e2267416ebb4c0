#include "api/routes/marker_routes.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "ai/feature_gate.hpp"
#include "ai/marker_job.hpp"
#include "ai/title_job.hpp"
#include "api/routes/ai_route_common.hpp"
#include "api/routes/session_common.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kStartedMessage =
    "Marker detection started. Listen to SSE for progress.";

HttpResponse started(const std::string& id) {
  json body = json::object();
  body["status"] = "started";
  body["session_id"] = id;
  body["message"] = kStartedMessage;
  return json_response(202, body);
}

}  // namespace

void register_marker_routes(Router& router, const AppState& state, ai::ConsoleSink console) {
  router.api("POST", "/ai/sessions/:id/markers",
             [state, console](HttpRequest request, PathParams params) {
               return detect_markers_handler(state, console, std::move(request), std::move(params));
             });
}

asio::awaitable<HttpResponse> detect_markers_handler(AppState state, ai::ConsoleSink console,
                                                     HttpRequest, PathParams params) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(path_id));

  auto admit = admit_session_job(state, ai::AiFeature::MarkerDetection, id);
  auto permit = co_await std::move(admit);
  if (auto* refusal = std::get_if<HttpResponse>(&permit)) co_return std::move(*refusal);
  auto job = ai::marker_detection_task(database_of(state), sink_of(state), id,
                                       std::get<ai::AiTaskPermit>(std::move(permit)),
                                       ai::default_marker_tools(std::move(console)));
  co_await ai::spawn_job(std::move(job));
  co_return started(id);
}

}  // namespace ormelk::api
