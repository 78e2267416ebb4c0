/*
 * Counts held bytes with atomics and takes the mutex just for the list of waiters, which a wake-up
 * empties before calling them.
 */
#include "api/http/http2_budget.hpp"

#include <utility>

namespace ormelk::api {

void HeldBytes::release(std::size_t bytes) {
  if (bytes == 0) return;
  held_.fetch_sub(bytes);
  if (waiting_.load()) wake_all();
}

// A failed exchange reloads held, so the bound is checked again against the newer count.
bool HeldBytes::try_add(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (held + bytes > limit_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void HeldBytes::wake_all() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    waiting_.store(false);
  }
  // Called outside the lock, since a wake that registers again through on_release takes the same
  // mutex.
  for (auto& wake : woken) wake();
}

void HeldBytes::on_release(std::size_t more, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(wake));
    waiting_.store(true);
  }
  // A release between the caller's look and the registration saw no waiter.
  if (fits(more)) wake_all();
}

}  // namespace ormelk::api
