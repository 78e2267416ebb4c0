// GET /memories: one page of the stored memories, filtered by project,
// session, kind, state, confidence, validation and tags, sorted by
// confidence or extraction time. Reads only, on the reader connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/routes/app_state.hpp"

namespace ormelk::api {

void register_memory_list_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> list_memories(const AppState& state, HttpRequest request,
                                                   PathParams params);

}  // namespace ormelk::api
