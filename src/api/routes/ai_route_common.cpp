#include "api/routes/ai_route_common.hpp"

#include <string>
#include <utility>

#include "ai/event_bridge.hpp"
#include "base/error.hpp"

namespace ormelk::api {

ai::AiEventSink sink_of(const AppState& state) {
  return ai::ai_event_sink(
      [sender = state.ai_events](model::SharedAiEvent event) { sender.send(std::move(event)); });
}

std::shared_ptr<db::Database> database_of(const AppState& state) {
  const auto* database = state.store->database();
  return database ? *database : nullptr;
}

std::shared_ptr<ephemeral::EphemeralStore> in_memory_of(const AppState& state) {
  const auto* memory = state.store->in_memory();
  return memory ? *memory : nullptr;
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
