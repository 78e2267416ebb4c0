// GET, PATCH and DELETE /memories/:id: read one memory (any state), change
// its state, confidence or validation by hand, or remove it softly (the row
// stays with state "removed"). No database: 404 "Not found".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/routes/app_state.hpp"

namespace ormelk::api {

void register_memory_item_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> get_memory(const AppState& state, HttpRequest request,
                                                PathParams params);
boost::asio::awaitable<HttpResponse> update_memory(const AppState& state, HttpRequest request,
                                                   PathParams params);
boost::asio::awaitable<HttpResponse> delete_memory(const AppState& state, HttpRequest request,
                                                   PathParams params);

}  // namespace ormelk::api
