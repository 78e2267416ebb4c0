// A mutex for coroutines: it may be held across co_await, and waiters get it
// in arrival order.
#pragma once

#include "runtime/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace ormelk::runtime {

class AsyncMutex {
 public:
  // Ownership of the mutex; unlocks on destruction or unlock(). Keeps the
  // mutex's state alive, so it may outlive the AsyncMutex itself.
  class Guard {
   public:
    Guard() = default;
    void unlock() { permit_.release(); }
    bool owns_lock() const { return permit_.held(); }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  AsyncMutex() : sem_(1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits behind every earlier waiter. A cancelled wait throws
  // boost::system::system_error (operation_aborted) and takes nothing.
  boost::asio::awaitable<Guard> lock() const { return lock_on(sem_); }
  std::optional<Guard> try_lock() const {
    auto permit = sem_.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
  }

 private:
  static boost::asio::awaitable<Guard> lock_on(AsyncSemaphore sem);
  AsyncSemaphore sem_;
};

}  // namespace ormelk::runtime
