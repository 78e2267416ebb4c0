// The AI routes of titles and status: POST /ai/sessions/:id/title starts a
// title job and answers at once (202), the job reporting on the event
// stream; GET /ai/pending-sessions lists sessions still waiting for AI work;
// GET /ai/cli/status reports where the `claude` tool is and its version.
#pragma once

#include "api/routes/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace ormelk::api {

// Registers the three routes on `router` (under /api, behind the key).
void register_ai_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> generate_title_handler(const AppState& state,
                                                            HttpRequest request, PathParams params);
boost::asio::awaitable<HttpResponse> pending_ai_sessions_handler(const AppState& state,
                                                                 HttpRequest request,
                                                                 PathParams params);
boost::asio::awaitable<HttpResponse> ai_cli_status_handler(const AppState& state,
                                                           HttpRequest request, PathParams params);

}  // namespace ormelk::api
