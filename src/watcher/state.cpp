#include "watcher/state.hpp"

#include <utility>

namespace ormelk::watcher {

void publish(const AppEventSender& sender, api::AppEvent event) {
  if (sender) sender(api::share_app_event(std::move(event)));
}

}  // namespace ormelk::watcher
