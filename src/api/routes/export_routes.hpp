// The export routes. GET /ai/export/capabilities announces the single-shot
// limits; POST /ai/export/generate answers "raw" at once and starts a
// background job for a written format (202, reported on the event stream);
// POST /ai/export/chunk and POST /ai/export/merge run the AI tool inside the
// request. None of them reads the store or the AI switches of the
// configuration; the written formats need an installed AI tool and an AI
// permit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/routes/app_state.hpp"

namespace ormelk::api {

void register_export_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> export_capabilities_handler(const AppState& state,
                                                                 HttpRequest request,
                                                                 PathParams params);
boost::asio::awaitable<HttpResponse> export_generate_handler(const AppState& state,
                                                             HttpRequest request,
                                                             PathParams params);
boost::asio::awaitable<HttpResponse> export_chunk_handler(const AppState& state,
                                                          HttpRequest request, PathParams params);
boost::asio::awaitable<HttpResponse> export_merge_handler(const AppState& state,
                                                          HttpRequest request, PathParams params);

}  // namespace ormelk::api
