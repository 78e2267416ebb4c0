#include "api/routes/app_state.hpp"

namespace ormelk::api {

Handler with_state(const AppState& state, StateHandler handler) {
  // Not a coroutine: it hands back the handler's own task, which holds its
  // copies of the state and the request.
  return [state, handler](HttpRequest request, PathParams params) {
    return handler(state, std::move(request), std::move(params));
  };
}

}  // namespace ormelk::api
