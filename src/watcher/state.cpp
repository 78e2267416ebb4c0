/*
 * Small path sets and a submit hook shared by concurrent runs, each guarded by its own mutex.
 */
#include "watcher/state.hpp"

#include <utility>

namespace ormelk::watcher {

bool RefusedPaths::first_refusal(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return paths_.insert(path).second;
}

void RefusedPaths::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(path);
}

void ShrunkPaths::mark(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

bool ShrunkPaths::take(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Testing and clearing are one step under the lock, so only one of two runs gets the mark.
  return paths_.erase(path) > 0;
}

void PathOffers::bind(Submit submit) {
  std::lock_guard lock(mutex_);
  submit_ = std::move(submit);
}

void PathOffers::offer(const std::filesystem::path& path) const {
  // Copied out so that the hook runs unlocked and may itself call offer() or bind().
  Submit submit;
  {
    std::lock_guard lock(mutex_);
    submit = submit_;
  }
  if (submit) submit(path);
}

}  // namespace ormelk::watcher
