// A reader-writer lock for coroutines: many readers or one writer, granted
// in arrival order (a waiting writer holds back later readers). Guards may be
// held across co_await.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace ormelk::runtime {

namespace detail {
struct RwState;
}

class AsyncRwLock {
 public:
  // Shared (read) or exclusive (write) ownership; released on destruction or
  // unlock(). Keeps the lock's state alive, so it may outlive the lock.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    bool exclusive() const { return exclusive_; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend struct detail::RwState;
    Guard(std::shared_ptr<detail::RwState> state, bool exclusive)
        : state_(std::move(state)), exclusive_(exclusive) {}
    std::shared_ptr<detail::RwState> state_;
    bool exclusive_ = false;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Wait behind every earlier waiter. A cancelled wait throws
  // boost::system::system_error (operation_aborted) and takes nothing.
  boost::asio::awaitable<Guard> read() const;
  boost::asio::awaitable<Guard> write() const;
  std::optional<Guard> try_read() const;
  std::optional<Guard> try_write() const;

 private:
  std::shared_ptr<detail::RwState> state_;
};

}  // namespace ormelk::runtime
