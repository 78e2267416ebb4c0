/*
 * Hands out a bounded number of slots as move-only leases, with the count and the queue of waiters
 * guarded by one mutex. Dropping a lease runs reset and then give_back, which passes the slot to a
 * waiter or lowers the count.
 */
#include "api/http/handler_slots.hpp"

#include <utility>

namespace ormelk::api {

HandlerSlots::Lease& HandlerSlots::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void HandlerSlots::Lease::reset() {
  // The owner is moved out first, so a second reset, or the destructor after one, gives nothing
  // back.
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::size_t HandlerSlots::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::size_t HandlerSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

HandlerSlots::Lease HandlerSlots::try_take() {
  std::lock_guard lock(mutex_);
  if (taken_ >= limit_ || !waiters_.empty()) return Lease();
  ++taken_;
  return Lease(shared_from_this());
}

void HandlerSlots::wait(std::function<void(Lease)> granted) {
  {
    std::lock_guard lock(mutex_);
    if (taken_ >= limit_ || !waiters_.empty()) {
      waiters_.push_back(std::move(granted));
      return;
    }
    ++taken_;
  }
  granted(Lease(shared_from_this()));
}

// The slot passes to the first in line without being counted free, so
// nobody who just asked overtakes those waiting.
void HandlerSlots::give_back() {
  std::function<void(Lease)> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      --taken_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Called with the mutex released: the callback may drop its lease at once, which enters
  // give_back again and locks the same mutex.
  next(Lease(shared_from_this()));
}

}  // namespace ormelk::api
