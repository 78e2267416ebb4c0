// POST /search: full-text search over the messages of every session, or of
// one project's sessions, best match first, each hit placed in its
// transcript file. Reads only, on the reader connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/routes/app_state.hpp"

namespace ormelk::api {

void register_message_search_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> search_messages(const AppState& state, HttpRequest request,
                                                     PathParams params);

}  // namespace ormelk::api
