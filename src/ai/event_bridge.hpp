// Turns the reports of AI jobs into the event stream's AI events.
#pragma once

#include "ai/job_events.hpp"
#include "model/events.hpp"

namespace ormelk::ai {

model::AiEvent to_ai_event(AiJobEvent event);

// A sink that sends every report through `send` as a shared AiEvent; empty
// when `send` is.
AiEventSink ai_event_sink(model::AiEventSender send);

}  // namespace ormelk::ai
