// The marker detection route: POST /ai/sessions/:id/markers checks the
// feature switch, the database and the session, waits for an AI permit,
// starts a detection job and answers at once (202); the job reports on the
// event stream and writes its "[markers] ..." lines to the console. The
// marker list and delete routes are session routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ai/markers/console_sink.hpp"
#include "api/routes/app_state.hpp"

namespace ormelk::api {

// Registers the route; the jobs write their lines to `console`.
void register_marker_routes(Router& router, const SharedAppState& state,
                            ai::ConsoleSink console = ai::process_console());

// The request body, if any, is ignored.
boost::asio::awaitable<HttpResponse> detect_markers_handler(const AppState& state,
                                                            ai::ConsoleSink console,
                                                            HttpRequest request, PathParams params);

}  // namespace ormelk::api
