// The routes of the server core besides configuration: GET /health and the
// event stream GET /api/events.
#pragma once

#include "api/routes/app_state.hpp"
#include "api/routes/event_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace ormelk::api {

// The last answer of one health route and when its identity was read. The
// instance row is written before the service listens and, when that failed,
// once more by the mDNS start; another process on the same database may
// still rename the instance. So an answer is reused for kHealthRefresh and
// then read again.
struct HealthAnswer;
inline constexpr std::chrono::steady_clock::duration kHealthRefresh = std::chrono::seconds(1);

// {"instance_name"?, "instance_uuid"?, "status":"ok", "storage", "version"}.
// Always 200; a failed read only leaves the instance keys out.
boost::asio::awaitable<HttpResponse> health_handler(const AppState& state,
                                                    std::shared_ptr<HealthAnswer> answer,
                                                    HttpRequest request, PathParams params);

// The health route's handler, with the state and an answer of its own bound.
Handler health_route(const SharedAppState& state);

// The event stream: 200, text/event-stream, both channels subscribed; 503
// with kTooManyEventStreams while every permit of state.event_streams is
// held by an open stream. `timing` paces its heartbeat and keep-alive.
boost::asio::awaitable<HttpResponse> events_handler(const AppState& state,
                                                    EventStream::Timing timing, HttpRequest request,
                                                    PathParams params);

// The event-stream route's handler, with the state and the timing bound.
Handler events_route(const SharedAppState& state, EventStream::Timing timing = {});

inline constexpr std::string_view kTooManyEventStreams = "Too many open event streams";

}  // namespace ormelk::api
