// What the AI route groups share: the job's event sink and the permit wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <variant>

#include "ai/job_events.hpp"
#include "ai/queue.hpp"
#include "api/app_state.hpp"
#include "api/http_message.hpp"

namespace ormelk::api {

// A sink that sends a job's reports to the state's AI event channel.
ai::AiEventSink sink_of(const AppState& state);

// Waits for an AI permit in arrival order; a closed queue gives the 503
// answer with the failure's text.
boost::asio::awaitable<std::variant<ai::AiTaskPermit, HttpResponse>> take_permit(
    ai::AiTaskQueue queue);

}  // namespace ormelk::api
