/*
 * Keeps reader and writer counts beside one queue of waiters, all guarded by RwState::mu. A
 * waiting lock queues itself and is granted by grant_locked, which runs after whatever may let the
 * front waiter in: an enqueue, a release or a cancelled wait. The lock is counted as taken at the
 * grant, before the waiter resumes, so nobody can slip in between.
 */
#include "runtime/async_rwlock.hpp"

#include "runtime/parking.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

namespace ormelk::runtime {

namespace detail {

struct RwWaiter : Parked {
  explicit RwWaiter(bool w) : exclusive(w) {}
  const bool exclusive;
};

struct RwState {
  std::mutex mu;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<std::shared_ptr<RwWaiter>> waiters;

  // Guard's constructor is private and RwState is its friend, so the free functions below make
  // guards through here.
  static AsyncRwLock::Guard guard(std::shared_ptr<RwState> s, bool exclusive) {
    return AsyncRwLock::Guard(std::move(s), exclusive);
  }

  bool free_for(bool exclusive) const { return exclusive ? (readers == 0 && !writer) : !writer; }

  // Grants the lock to waiters from the front while they fit; call locked.
  void grant_locked() {
    // With a reader holding and W, R1, R2 queued, that reader's release grants W alone; W's
    // release then grants R1 and R2 and leaves readers at 2.
    while (!waiters.empty()) {
      auto& w = waiters.front();
      if (!free_for(w->exclusive)) return;
      // Copied because pop_front ends the life of the reference w before the last test.
      bool exclusive = w->exclusive;
      if (w->wake([&] {
            if (exclusive)
              writer = true;
            else
              ++readers;
          })) {
        waiters.pop_front();
        if (exclusive) return;
      } else {
        // The waiter could not be woken, so it is dropped without taking the lock and the next one
        // is tried.
        waiters.pop_front();
      }
    }
  }

  void release(bool exclusive) {
    std::lock_guard lock(mu);
    if (exclusive)
      writer = false;
    else
      --readers;
    grant_locked();
  }
};

namespace {

boost::asio::awaitable<AsyncRwLock::Guard> lock_on(std::shared_ptr<RwState> s, bool exclusive) {
  auto w = std::make_shared<RwWaiter>(exclusive);
  std::function<void()> enqueue = [s, w] {
    std::lock_guard lock(s->mu);
    s->waiters.push_back(w);
    // Grants at once when the lock is free and nobody is ahead, so no separate fast path is
    // needed.
    s->grant_locked();
  };
  auto parked = park(w, std::move(enqueue));
  try {
    co_await std::move(parked);
  } catch (const boost::system::system_error&) {
    std::lock_guard lock(s->mu);
    auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
    // The waiter may already be gone from the queue, dropped by grant_locked.
    if (it != s->waiters.end()) s->waiters.erase(it);
    // A cancelled writer may have held back readers behind it.
    s->grant_locked();
    throw;
  }
  co_return RwState::guard(std::move(s), exclusive);
}

std::optional<AsyncRwLock::Guard> try_lock_on(const std::shared_ptr<RwState>& s, bool exclusive) {
  std::lock_guard lock(s->mu);
  // Fails while anyone waits, even if a reader would fit, so that a try cannot overtake a queued
  // writer.
  if (!s->waiters.empty() || !s->free_for(exclusive)) return std::nullopt;
  if (exclusive)
    s->writer = true;
  else
    ++s->readers;
  return RwState::guard(s, exclusive);
}

}  // namespace
}  // namespace detail

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncRwLock::Guard::unlock() {
  // Moving state_ out makes a second unlock do nothing, and the local keeps the state alive
  // through release even if this was its last owner.
  if (auto state = std::move(state_)) state->release(exclusive_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwState>()) {}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() const {
  return detail::lock_on(state_, false);
}
boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() const {
  return detail::lock_on(state_, true);
}
std::optional<AsyncRwLock::Guard> AsyncRwLock::try_read() const {
  return detail::try_lock_on(state_, false);
}
std::optional<AsyncRwLock::Guard> AsyncRwLock::try_write() const {
  return detail::try_lock_on(state_, true);
}

}  // namespace ormelk::runtime
