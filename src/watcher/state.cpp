#include "watcher/state.hpp"

#include <utility>

namespace ormelk::watcher {

void publish(const AppEventSender& sender, api::AppEvent event) {
  if (sender) sender(api::share_app_event(std::move(event)));
}

bool RefusedPaths::first_refusal(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return paths_.insert(path).second;
}

void RefusedPaths::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(path);
}

}  // namespace ormelk::watcher
