// Parking of coroutines inside our own primitives (semaphore, mutex,
// broadcast). A parked coroutine is resumed exactly once: woken by the
// primitive, cancelled through its cancellation slot, or, when its io_context
// is destroyed first, dropped so that its frame does not leak.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace ormelk::runtime::detail {

class LotCore;

// One parked coroutine. Primitives derive from it to carry the outcome they
// hand over on waking. Thread-safe.
class Parked : public std::enable_shared_from_this<Parked> {
 public:
  Parked() = default;
  virtual ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Resumes the coroutine on its own executor (never inline), running `fill`
  // first under this waiter's lock. Returns false, without running `fill`,
  // when the coroutine was already resumed, cancelled or dropped.
  template <class Fill>
  bool wake(Fill&& fill) {
    std::unique_ptr<Resumer> resumer;
    {
      std::lock_guard lock(mu_);
      if (!resumer_) return false;
      fill();
      resumer = std::move(resumer_);
    }
    finish(std::move(resumer), {});
    return true;
  }
  bool wake() {
    return wake([] {});
  }

  // Type-erased completion handler of the parked coroutine.
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };

 private:
  friend class LotCore;
  friend struct ParkAccess;

  void finish(std::unique_ptr<Resumer> resumer, boost::system::error_code ec);
  void cancel();
  void abandon();

  std::mutex mu_;
  std::unique_ptr<Resumer> resumer_;
  std::shared_ptr<LotCore> lot_;
};

// Suspends the calling coroutine as `waiter`, then calls `enqueue` (on the
// coroutine's thread, after suspension), which must either wake the waiter or
// store it where a later wake finds it. Throws boost::system::system_error
// (operation_aborted) when the wait is cancelled.
boost::asio::awaitable<void> park(std::shared_ptr<Parked> waiter, std::function<void()> enqueue);

}  // namespace ormelk::runtime::detail
