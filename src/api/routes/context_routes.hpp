// The context routes, what an AI coding tool fetches for its prompt:
// POST /context/search, GET /context/project, GET /context/recent-memories,
// POST /context/session and POST /context/lifeboat. Each reads its request,
// answers a fixed text without a database, and otherwise runs all its
// database work as one job on the blocking pool (the queries lock the
// writer themselves, never across the whole job).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/routes/app_state.hpp"

namespace ormelk::api {

// Registers the five routes on `router` (under /api, behind the key).
void register_context_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> search_context(const AppState& state, HttpRequest request,
                                                    PathParams params);
boost::asio::awaitable<HttpResponse> get_project_context(const AppState& state, HttpRequest request,
                                                         PathParams params);
boost::asio::awaitable<HttpResponse> get_recent_memories(const AppState& state, HttpRequest request,
                                                         PathParams params);
boost::asio::awaitable<HttpResponse> get_session_context(const AppState& state, HttpRequest request,
                                                         PathParams params);
boost::asio::awaitable<HttpResponse> save_lifeboat(const AppState& state, HttpRequest request,
                                                   PathParams params);

}  // namespace ormelk::api
