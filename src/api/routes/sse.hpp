// The wire form of progress events: each record becomes one server-sent
// event "event: <name>\ndata: <json>\n\n", whose JSON object starts with the
// kind's "type" tag followed by the record's fields in declared order.
#pragma once

#include "model/events.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ormelk::api {

// The stream's own kind, sent at once and every 30 seconds.
struct Heartbeat {
  std::string timestamp;  // RFC 3339, UTC, "+00:00"
};

// One item of an event stream. Records stay shared; nothing is copied.
using SseEvent = std::variant<Heartbeat, model::SharedAppEvent, model::SharedAiEvent>;

// Gives nothing for a SessionNew whose project_id begins with "watch_".
std::optional<SseEvent> app_event_to_sse(model::SharedAppEvent event);
SseEvent ai_event_to_sse(model::SharedAiEvent event);
SseEvent heartbeat_event();

// The fixed event name ("ai:markers:complete") and type tag
// ("ai_marker_complete") of an item.
std::string_view sse_event_name(const SseEvent& event);
std::string_view sse_event_type(const SseEvent& event);
// The compact JSON text of the data line.
std::string sse_event_payload(const SseEvent& event);
// The complete bytes of one event on the wire.
std::string sse_frame(const SseEvent& event);

// The comment written after 15 seconds without an event.
inline constexpr std::string_view kKeepAliveFrame = ": keep-alive\n\n";

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace ormelk::api
