#include "api/http/budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ormelk::api {

std::size_t BytePool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool BytePool::try_take(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || !fits(n)) return false;
  held_ += n;
  return true;
}

void BytePool::take(std::size_t n, const Account* asking) {
  if (held_.fetch_add(n) + n > limit_ && n > 0) tell_full(asking, n, Need::Taken);
}

bool BytePool::charge(std::size_t n, const Account* asking, Need need) {
  std::size_t held = held_.load();
  do {
    if (held + n > limit_) {
      if (!tell_full(asking, n, need)) return false;
      held_ += n;
      return true;
    }
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

// Waiters are served one at a time: each one's bytes are taken just before
// its grant runs, outside the lock, so a grant that throws gives back only
// its own. A grant that gives room back on this thread (its taker dropped
// it at once) only counts it: the loop here hands it on, so giving back
// never recurses.
void BytePool::give(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    held_ -= n;
    if (waiters_.empty()) return;
  }
  serve_waiters();
}

void BytePool::serve_waiters() {
  thread_local std::vector<const BytePool*> draining;
  if (std::find(draining.begin(), draining.end(), this) != draining.end()) return;
  draining.push_back(this);
  struct Done {
    const BytePool* pool;
    ~Done() { draining.erase(std::find(draining.begin(), draining.end(), pool)); }
  } done{this};
  for (;;) {
    Waiter next;
    {
      std::lock_guard lock(mutex_);
      while (!waiters_.empty() && waiters_.front().alive.expired()) waiters_.pop_front();
      if (waiters_.empty() || !fits(waiters_.front().bytes)) return;
      next = std::move(waiters_.front());
      waiters_.pop_front();
      held_ += next.bytes;
    }
    try {
      next.granted();
    } catch (...) {
      held_ -= next.bytes;
    }
  }
}

void BytePool::ask_room(const Account* asking, std::size_t wanted) const {
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() || waiters_.front().asking != asking) return;
  }
  tell_full(asking, wanted, Need::Wait);
}

void BytePool::withdraw() {
  const Account* first = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [](const Waiter& waiter) { return waiter.alive.expired(); });
    if (waiters_.empty()) return;
  }
  serve_waiters();
  std::size_t wanted = 0;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) return;
    first = waiters_.front().asking;
    wanted = waiters_.front().bytes;
  }
  tell_full(first, wanted, Need::Wait);
}

void BytePool::wait(std::size_t n, std::weak_ptr<const void> alive, std::function<void()> granted,
                    const Account* asking) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && fits(n)) {
      held_ += n;
    } else {
      first = waiters_.empty();
      waiters_.push_back({n, std::move(alive), std::move(granted), asking});
      granted = nullptr;
    }
  }
  if (!granted) {
    if (first) tell_full(asking, n, Need::Wait);
    return;
  }
  try {
    granted();
  } catch (...) {
    give(n);
  }
}

Reservation Account::none() { return Reservation(shared_from_this(), 0); }

// The connection's bound is checked and taken in one step, so that grants
// adding to it from other threads meanwhile cannot take it past its bound.
Reservation Account::try_reserve(std::size_t n) {
  std::size_t held = held_.load();
  do {
    if (held + n > limit_ && held != 0) return none();
  } while (!held_.compare_exchange_weak(held, held + n));
  began_owing(held, n);
  if (!pool_->try_take(n)) {
    held_ -= n;
    return none();
  }
  return Reservation(shared_from_this(), n);
}

Reservation Account::try_reserve_in_pool(std::size_t n) {
  if (!pool_->try_take(n)) return none();
  began_owing(held_.fetch_add(n), n);
  return Reservation(shared_from_this(), n);
}

Reservation Account::admit(std::size_t n, bool share) {
  if (!pool_->charge(n, this, share ? Need::Share : Need::Charge)) return none();
  began_owing(held_.fetch_add(n), n);
  return Reservation(shared_from_this(), n);
}

Reservation Account::take(std::size_t n) {
  Reservation taken = none();
  taken.grow(n);
  return taken;
}

// The bytes are the Reservation's before anything that may throw runs: a
// grant that fails gives them back as the Reservation goes.
void Account::wait(std::size_t n, std::weak_ptr<const void> alive,
                   std::function<void(Reservation)> granted) {
  pool_->wait(
      n, std::move(alive),
      [self = shared_from_this(), n, granted = std::move(granted)]() noexcept {
        self->began_owing(self->held_.fetch_add(n), n);
        Reservation room(self, n);
        try {
          granted(std::move(room));
        } catch (...) {
        }
      },
      this);
}

void Account::began_owing(std::size_t before, std::size_t n) {
  if (before == 0 && n > 0) {
    owing_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void Account::charge(std::size_t n) {
  began_owing(held_.fetch_add(n), n);
  pool_->take(n, this);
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
  bytes_ = n;
  account_->refund(back);
}

void Reservation::absorb(Reservation other) {
  if (!account_) account_ = other.account_;
  bytes_ += std::exchange(other.bytes_, 0);
}

}  // namespace ormelk::api
