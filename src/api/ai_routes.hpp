// The AI routes of titles and status: POST /ai/sessions/:id/title starts a
// title job and answers at once (202), the job reporting on the event
// stream; GET /ai/pending-sessions lists sessions still waiting for AI work;
// GET /ai/cli/status reports where the `claude` tool is and its version.
#pragma once

#include "api/router.hpp"

#include <boost/asio/awaitable.hpp>

namespace ormelk::api {

// Registers the three routes on `router` (under /api, behind the key).
void register_ai_routes(Router& router);

boost::asio::awaitable<HttpResponse> generate_title_handler(AppState state, HttpRequest request,
                                                            PathParams params);
boost::asio::awaitable<HttpResponse> pending_ai_sessions_handler(AppState state,
                                                                 HttpRequest request,
                                                                 PathParams params);
boost::asio::awaitable<HttpResponse> ai_cli_status_handler(AppState state, HttpRequest request,
                                                           PathParams params);

// The optional body {"force": bool}: false unless the request has a JSON
// content type and a body that is one object with a boolean "force" given
// once. Never refuses.
bool read_title_generation_request(const HttpRequest& request);

}  // namespace ormelk::api
