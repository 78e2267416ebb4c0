// POST /memories/search: the memories that match a free-text query, inside
// a project by the hybrid search (full text when that fails), else across
// all projects by full text; the memories answered are then counted as
// accessed by a detached job.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/routes/app_state.hpp"

namespace ormelk::api {

void register_memory_search_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> search_memories(const AppState& state, HttpRequest request,
                                                     PathParams params);

}  // namespace ormelk::api
