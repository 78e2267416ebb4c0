// GET /projects/:id/memory-stats and /projects/:id/memory-tags: counts over
// a project's memories and its 25 most frequent tags. Reads only, on the
// reader connection; the id is used as given (no look-up).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/routes/app_state.hpp"

namespace ormelk::api {

void register_memory_stats_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> get_project_memory_stats(const AppState& state,
                                                              HttpRequest request,
                                                              PathParams params);
boost::asio::awaitable<HttpResponse> get_project_memory_tags(const AppState& state,
                                                             HttpRequest request,
                                                             PathParams params);

}  // namespace ormelk::api
