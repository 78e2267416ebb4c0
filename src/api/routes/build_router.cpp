/*
 * Turns an AppState into the finished router. The state is first moved into one shared constant
 * object, then the router takes its key from there, and each handler or route group is registered
 * with the same shared pointer.
 */
#include "api/routes/build_router.hpp"

#include "api/routes/ai_routes.hpp"
#include "api/routes/config_routes.hpp"
#include "api/routes/context_routes.hpp"
#include "api/routes/core_routes.hpp"
#include "api/routes/embedding_routes.hpp"
#include "api/routes/export_routes.hpp"
#include "api/routes/marker_routes.hpp"
#include "api/routes/memory_item_routes.hpp"
#include "api/routes/memory_list_routes.hpp"
#include "api/routes/memory_routes.hpp"
#include "api/routes/memory_search_routes.hpp"
#include "api/routes/memory_stats_routes.hpp"
#include "api/routes/message_search_routes.hpp"
#include "api/routes/project_routes.hpp"
#include "api/routes/session_routes.hpp"
#include "api/routes/skill_routes.hpp"

namespace ormelk::api {

Router build_router(AppState built, HostNames host_names) {
  // This comes before the router is made: `built` is moved from here, so everything below must
  // read `state` instead.
  const SharedAppState state = std::make_shared<const AppState>(std::move(built));
  Router router(state->api_key, std::move(host_names));
  // Routes under /api, in the order of the route table; a group whose
  // handlers are not built yet is not registered.
  router.api("GET", "/config", with_state(state, get_config));
  router.api("PUT", "/config", with_state(state, update_config));
  router.api("GET", "/config/ai", with_state(state, get_ai_config));
  router.api("PUT", "/config/ai", with_state(state, update_ai_config));
  router.api("GET", "/config/watch", with_state(state, list_watch_paths));
  router.api("POST", "/config/watch", with_state(state, add_watch_path));
  router.api("DELETE", "/config/watch/:index", with_state(state, delete_watch_path));
  // The event stream gets its handler from events_route, while the configuration handlers around
  // it are plain functions bound by with_state.
  router.api("GET", "/events", events_route(state));
  register_session_routes(router, state);
  register_project_routes(router, state);
  register_embedding_routes(router, state);
  register_ai_routes(router, state);
  register_memory_routes(router, state);
  register_skill_routes(router, state);
  register_message_search_routes(router, state);
  register_memory_list_routes(router, state);
  register_memory_search_routes(router, state);
  register_memory_item_routes(router, state);
  register_memory_stats_routes(router, state);
  register_context_routes(router, state);
  register_marker_routes(router, state);
  register_export_routes(router, state);
  // Outside /api and the key check.
  router.open("GET", "/health", health_route(state));
  // The local pointer ends here, but the handlers made by with_state hold copies of it, so the
  // state lives on with the router.
  return router;
}

}  // namespace ormelk::api
