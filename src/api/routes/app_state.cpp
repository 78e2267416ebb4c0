#include "api/routes/app_state.hpp"

namespace ormelk::api {

Handler with_state(SharedAppState state, StateHandler handler) {
  // Not a coroutine: it hands back the task that holds the state.
  return [state = std::move(state), handler](HttpRequest request, PathParams params) {
    return run_with_state(state, handler, std::move(request), std::move(params));
  };
}

}  // namespace ormelk::api
