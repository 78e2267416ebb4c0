// The project routes: list, create, detail, path resolution, update, delete
// and analytics. Every handler serves the database and the in-memory store;
// a failed statement answers 500 with the database's own message.
#pragma once

#include "api/routes/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace ormelk::api {

// Registers every project route on `router` (under /api, behind the key).
void register_project_routes(Router& router, const SharedAppState& state);

#define ORMELK_PROJECT_HANDLER(name)                                                    \
  boost::asio::awaitable<HttpResponse> name(const AppState& state, HttpRequest request, \
                                            PathParams params)

ORMELK_PROJECT_HANDLER(list_projects);          // GET /projects
ORMELK_PROJECT_HANDLER(create_project);         // POST /projects
ORMELK_PROJECT_HANDLER(resolve_project);        // GET /projects/resolve
ORMELK_PROJECT_HANDLER(get_project);            // GET /projects/:id
ORMELK_PROJECT_HANDLER(update_project);         // PATCH /projects/:id
ORMELK_PROJECT_HANDLER(delete_project);         // DELETE /projects/:id
ORMELK_PROJECT_HANDLER(get_project_analytics);  // GET /projects/:id/analytics

#undef ORMELK_PROJECT_HANDLER

}  // namespace ormelk::api
