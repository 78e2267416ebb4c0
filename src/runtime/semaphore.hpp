// A fair (FIFO) counting semaphore for coroutines, with movable RAII permits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ormelk::runtime {

// Thrown by AsyncSemaphore::acquire after close().
class SemaphoreClosed : public std::runtime_error {
 public:
  SemaphoreClosed() : std::runtime_error("semaphore closed") {}
};

namespace detail {
struct SemaphoreState;
}

// Copies share the same permits (a handle, like a queue passed to several
// owners). Permits are handed to waiters strictly in arrival order. All
// members are thread-safe.
class AsyncSemaphore {
 public:
  // One acquired permit; released on destruction or release(). Keeps the
  // semaphore's state alive, so it may outlive every AsyncSemaphore handle.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    void release();
    bool held() const { return state_ != nullptr; }
    explicit operator bool() const { return held(); }

   private:
    friend class AsyncSemaphore;
    friend struct detail::SemaphoreState;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);

  // Waits for a permit behind every earlier waiter. Throws SemaphoreClosed
  // when the semaphore is or becomes closed; a cancelled wait throws
  // boost::system::system_error (operation_aborted) and takes no permit.
  boost::asio::awaitable<Permit> acquire() const;
  // A permit when one is free and nobody waits for it.
  std::optional<Permit> try_acquire() const;
  std::size_t available() const;
  // The waiters not yet handed a permit.
  std::size_t waiting() const;
  // Fails every waiter and every later acquire. Permits already held stay
  // valid and are returned as usual.
  void close() const;
  bool closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace ormelk::runtime
