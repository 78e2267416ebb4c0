#include "api/ai_routes.hpp"
#include "api/config_routes.hpp"
#include "api/core_routes.hpp"
#include "api/embedding_routes.hpp"
#include "api/memory_routes.hpp"
#include "api/project_routes.hpp"
#include "api/router.hpp"
#include "api/session_routes.hpp"

namespace ormelk::api {

Router build_router(AppState state, HostNames host_names) {
  Router router(std::move(state), std::move(host_names));
  // Routes under /api, in the order of the route table; a group whose
  // handlers are not built yet is not registered.
  router.api("GET", "/config", get_config);
  router.api("PUT", "/config", update_config);
  router.api("GET", "/config/ai", get_ai_config);
  router.api("PUT", "/config/ai", update_ai_config);
  router.api("GET", "/config/watch", list_watch_paths);
  router.api("POST", "/config/watch", add_watch_path);
  router.api("DELETE", "/config/watch/:index", delete_watch_path);
  router.api("GET", "/events", events_handler);
  register_session_routes(router);
  register_project_routes(router);
  register_embedding_routes(router);
  register_ai_routes(router);
  register_memory_routes(router);
  // Outside /api and the key check.
  router.open("GET", "/health", health_handler);
  return router;
}

}  // namespace ormelk::api
