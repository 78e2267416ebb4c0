/*
 * Gives AI handlers a sink that reports to the event channel, and turns a failed permit wait into
 * an answer.
 */
#include "api/ai_route_common.hpp"

#include <string>
#include <utility>

#include "api/ai_event_bridge.hpp"
#include "base/error.hpp"

namespace ormelk::api {

ai::AiEventSink sink_of(const AppState& state) {
  // The lambda owns a copy of the sender, so the sink may outlive `state`.
  return ai_event_sink(
      [sender = state.ai_events](SharedAiEvent event) { sender.send(std::move(event)); });
}

boost::asio::awaitable<std::variant<ai::AiTaskPermit, HttpResponse>> take_permit(
    ai::AiTaskQueue queue) {
  std::string failure;
  try {
    co_return co_await ai::acquire_ai_permit(std::move(queue));
  } catch (const base::ServiceError& e) {
    failure = e.detail();
  }
  co_return error_response(503, failure);
}

}  // namespace ormelk::api
