// The service's router: every route group registered on one Router.
#pragma once

#include "api/http/router.hpp"
#include "api/routes/app_state.hpp"

namespace ormelk::api {

// Assembles the router with every route whose handler exists; the API key
// is the state's.
Router build_router(AppState state, HostNames host_names);

}  // namespace ormelk::api
