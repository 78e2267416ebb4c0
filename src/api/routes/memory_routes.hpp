// The memory routes: POST /ai/sessions/:id/memories starts a memory
// extraction and answers at once (202), the job reporting on the event
// stream; POST /projects/:id/rank-memories ranks a project's memories now;
// GET /projects/:id/ranking-stats counts them by state. Ranking sends no
// events and logs nothing (the scheduler reports its own runs).
#pragma once

#include "api/routes/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace ormelk::api {

// Registers the three routes on `router` (under /api, behind the key).
void register_memory_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> extract_memories_handler(const AppState& state,
                                                              HttpRequest request,
                                                              PathParams params);
boost::asio::awaitable<HttpResponse> rank_memories_handler(const AppState& state,
                                                           HttpRequest request, PathParams params);
boost::asio::awaitable<HttpResponse> ranking_stats_handler(const AppState& state,
                                                           HttpRequest request, PathParams params);

}  // namespace ormelk::api
