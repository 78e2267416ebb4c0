// The routes of the server core besides configuration: GET /health and the
// event stream GET /api/events.
#pragma once

#include "api/routes/app_state.hpp"
#include "api/routes/event_stream.hpp"

#include <boost/asio/awaitable.hpp>

namespace ormelk::api {

// {"instance_name"?, "instance_uuid"?, "status":"ok", "storage", "version"}.
// Always 200; a failed read only leaves the instance keys out.
boost::asio::awaitable<HttpResponse> health_handler(AppState state, HttpRequest request,
                                                    PathParams params);

// The event stream: 200, text/event-stream, both channels subscribed; 503
// with kTooManyEventStreams while every permit of state.event_streams is
// held by an open stream. `timing` paces its heartbeat and keep-alive.
boost::asio::awaitable<HttpResponse> events_handler(AppState state, EventStream::Timing timing,
                                                    HttpRequest request, PathParams params);

// The event-stream route's handler, with the state and the timing bound.
Handler events_route(const AppState& state, EventStream::Timing timing = {});

inline constexpr std::string_view kTooManyEventStreams = "Too many open event streams";

}  // namespace ormelk::api
