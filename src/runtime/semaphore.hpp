// A fair (FIFO) counting semaphore for coroutines, with movable RAII permits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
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

  // Says whether a wait goes on: the time it is to be asked again, or
  // nothing once the wait is to end.
  using Look = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

  explicit AsyncSemaphore(std::size_t permits);

  // Waits for a permit behind every earlier waiter. Throws SemaphoreClosed
  // when the semaphore is or becomes closed; a cancelled wait throws
  // boost::system::system_error (operation_aborted) and takes no permit.
  boost::asio::awaitable<Permit> acquire() const;
  // acquire() for as long as `look` lets it wait: a permit free now is
  // taken at once; otherwise look() is asked before the wait begins and
  // again at each time it gives, and once it gives nothing the wait ends
  // with nothing. Whichever comes first, the permit or the end, decides,
  // exactly once: a permit handed over is never dropped, and the wait never
  // outlasts the look that ended it. look() runs on a strand of the
  // caller's executor, so it must be safe to call from any thread.
  boost::asio::awaitable<std::optional<Permit>> acquire_while(Look look) const;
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
