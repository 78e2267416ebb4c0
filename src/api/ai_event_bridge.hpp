// Turns the reports of AI jobs into the event stream's AI events.
#pragma once

#include <functional>

#include "ai/job_events.hpp"
#include "api/events.hpp"

namespace ormelk::api {

AiEvent to_ai_event(ai::AiJobEvent event);

// A sink that sends every report through `send` as a shared AiEvent.
ai::AiEventSink ai_event_sink(std::function<void(SharedAiEvent)> send);

}  // namespace ormelk::api
