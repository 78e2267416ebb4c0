/*
 * Counts bytes against a shared limit and queues takers that must wait for room. A Reservation
 * charges and refunds its Account, which keeps its own held_ and passes the same amount on to the
 * pool. Room given back goes to the waiters in arrival order through give(), and their callbacks
 * run without the lock.
 */
#include "api/http/h2/budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ormelk::api::h2 {

std::size_t BytePool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// Fails while anyone waits, even if n would fit, so a newcomer cannot overtake the line.
bool BytePool::try_take(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || !fits(n)) return false;
  held_ += n;
  return true;
}

// The grants are called after the lock is let go. A grant that gives room
// back on this thread (its taker dropped it at once) only counts it: the
// loop here hands it on, so giving back never recurses.
void BytePool::give(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    held_ -= n;
    if (waiters_.empty()) return;
  }
  thread_local std::vector<const BytePool*> draining;
  // A nested give() has already lowered held_; the outer loop locks again after its grants and
  // sees that room.
  if (std::find(draining.begin(), draining.end(), this) != draining.end()) return;
  draining.push_back(this);
  struct Done {
    const BytePool* pool;
    ~Done() { draining.erase(std::find(draining.begin(), draining.end(), pool)); }
  } done{this};
  for (;;) {
    std::vector<std::function<void()>> granted;
    {
      std::lock_guard lock(mutex_);
      while (!waiters_.empty()) {
        Waiter& first = waiters_.front();
        if (first.alive.expired()) {
          waiters_.pop_front();
          continue;
        }
        // The first waiter that does not fit stops the loop: with 10 free and waits of 20 and 5,
        // neither is granted, so small requests cannot starve a large one.
        if (!fits(first.bytes)) break;
        held_ += first.bytes;
        granted.push_back(std::move(first.granted));
        waiters_.pop_front();
      }
    }
    if (granted.empty()) return;
    for (auto& grant : granted) grant();
  }
}

void BytePool::wait(std::size_t n, std::weak_ptr<const void> alive, std::function<void()> granted) {
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || !fits(n)) {
      waiters_.push_back({n, std::move(alive), std::move(granted)});
      return;
    }
    held_ += n;
  }
  granted();
}

Reservation Account::none() { return Reservation(shared_from_this(), 0); }

Reservation Account::try_reserve(std::size_t n) {
  if (!fits(n) || !pool_->try_take(n)) return none();
  held_ += n;
  return Reservation(shared_from_this(), n);
}

Reservation Account::try_reserve_in_pool(std::size_t n) {
  if (!pool_->try_take(n)) return none();
  held_ += n;
  return Reservation(shared_from_this(), n);
}

void Account::wait(std::size_t n, std::weak_ptr<const void> alive,
                   std::function<void(Reservation)> granted) {
  pool_->wait(n, std::move(alive), [self = shared_from_this(), n, granted = std::move(granted)] {
    // The pool has counted n by the time this runs, so only the account's own count is raised.
    self->held_ += n;
    granted(Reservation(self, n));
  });
}

void Account::charge(std::size_t n) {
  held_ += n;
  pool_->take(n);
}

void Account::refund(std::size_t n) {
  held_ -= n;
  pool_->give(n);
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    reset();
    account_ = std::move(other.account_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void Reservation::grow(std::size_t n) {
  if (n == 0) return;
  account_->charge(n);
  bytes_ += n;
}

void Reservation::shrink_to(std::size_t n) {
  if (n >= bytes_) return;
  const std::size_t back = bytes_ - n;
  // Lowered before the refund, which may run waiters' grants on this thread. From 100,
  // shrink_to(40) gives back 60.
  bytes_ = n;
  account_->refund(back);
}

}  // namespace ormelk::api::h2
