#include "watcher/state.hpp"

namespace ormelk::watcher {

bool RefusedPaths::first_refusal(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return paths_.insert(path).second;
}

void RefusedPaths::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(path);
}

}  // namespace ormelk::watcher
