// A queue of blocking jobs that take turns at one resource (a database
// connection), and run_serial, the awaitable way into it.
#pragma once

#include "runtime/blocking.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace ormelk::runtime {

// Runs its jobs one at a time, in the order they were posted, on a thread of
// the blocking pool. While jobs are waiting, one pool thread runs them back
// to back: the resource is never idle between two turns, and a waiting job
// holds no thread. Copies share the queue; thread-safe.
class SerialQueue {
 public:
  SerialQueue();

  // Queues `job` (which must not throw; a throw is reported and swallowed)
  // to run on `pool` after every job posted before it. A job whose turn
  // comes after `pool` has stopped is destroyed unrun.
  void post(BlockingPool& pool, std::function<void()> job) const;

  std::size_t waiting() const;  // jobs queued behind the running one

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs `fn` in its turn on `queue`, on the blocking pool of the caller's
// runtime, and resumes on the caller's executor with fn's value, or
// rethrows fn's exception; otherwise as run_blocking (not cancellable,
// captures owned by `fn`, the closure named before awaiting).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_serial(SerialQueue queue, F fn) {
  using R = std::invoke_result_t<F>;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  auto submit = [queue](BlockingPool& pool, std::function<void()> job) {
    queue.post(pool, std::move(job));
  };
  auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      detail::BlockingInitiation<F, R, decltype(submit)>{std::move(fn), outcome, std::move(submit)},
      boost::asio::use_awaitable);
  return detail::blocking_result<R>(std::move(done), std::move(outcome));
}

}  // namespace ormelk::runtime
