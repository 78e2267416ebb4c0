// The elastic blocking pool and run_blocking: the place for work that may block
// (database closures, file reads, the sentence model), kept off the I/O threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ormelk::runtime {

// A thread pool that grows on demand up to `max_threads` and lets idle threads
// retire after `idle_timeout`. Jobs start in FIFO order; a job that has started
// is never interrupted. Thread-safe.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process's pool: the one of the first live Runtime, else a default pool
  // made on first use (for code running without a Runtime, e.g. tests).
  static BlockingPool& current();

  // Queues a job. A job must not throw (a throw is reported on stderr and
  // swallowed). After shutdown() the job is destroyed without running.
  void post(std::function<void()> job);

  // Stops the pool: queued jobs are taken out, running jobs finish, all
  // threads are joined, and only then are the queued jobs destroyed unrun.
  // Idempotent; must not be called from a pool thread.
  void shutdown();

  bool stopping() const;
  std::size_t thread_count() const;
  std::size_t queued_count() const;  // jobs waiting for a thread

  // Makes `pool` the process's pool when none is installed; returns whether
  // it was installed. uninstall() undoes it only for that same pool.
  static bool install(BlockingPool* pool);
  static void uninstall(BlockingPool* pool);

 private:
  void worker_loop();
  void join_retired();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace detail {

// The pool that serves work submitted from `ex`: the one its Runtime owns, else
// BlockingPool::current().
BlockingPool& pool_for(const boost::asio::any_io_executor& ex);

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  bool done = false;
  std::exception_ptr error;
};

// One submitted job: owns the closure, the outcome slot and the caller's
// completion handler. Dropping it unrun destroys the handler (and so the
// waiting coroutine) without resuming it.
template <class F, class R, class Handler>
struct BlockingOp {
  BlockingOp(F f, std::shared_ptr<BlockingOutcome<R>> o, Handler h)
      : fn(std::move(f)), outcome(std::move(o)), handler(std::move(h)) {}

  void run() {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        outcome->done = true;
      } else {
        outcome->value.emplace((*fn)());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
    fn.reset();
    auto ex = boost::asio::get_associated_executor(*handler);
    boost::asio::post(ex, [h = std::move(*handler)]() mutable { std::move(h)(); });
    handler.reset();
  }

  std::optional<F> fn;
  std::shared_ptr<BlockingOutcome<R>> outcome;
  std::optional<Handler> handler;
};

template <class F, class R>
struct BlockingInitiation {
  F fn;
  std::shared_ptr<BlockingOutcome<R>> outcome;

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto ex = boost::asio::get_associated_executor(handler);
    BlockingPool& pool = pool_for(ex);
    auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    auto op = std::make_shared<BlockingOp<F, R, H>>(std::move(fn), std::move(outcome),
                                                    std::forward<Handler>(handler));
    pool.post([op = std::move(op), work = std::move(work)]() mutable {
      op->run();
      op.reset();
    });
  }
};

template <class R>
boost::asio::awaitable<R> blocking_result(boost::asio::awaitable<void> done,
                                          std::shared_ptr<BlockingOutcome<R>> outcome) {
  co_await std::move(done);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace detail

// Runs `fn` on the blocking pool of the caller's runtime and resumes on the
// caller's executor with fn's value, or rethrows fn's exception. The job is
// not cancellable: once submitted it runs to its end, and a cancelled or
// vanished caller only discards the result. Captures that outlive the caller
// must therefore be owned by `fn`.
//
// g++ 12: name a capturing closure before awaiting, as in
//   auto job = [db] { return count_rows(db); };
//   int n = co_await run_blocking(std::move(job));
// A capturing temporary written inside the co_await expression has its
// captures destroyed twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      detail::BlockingInitiation<F, R>{std::move(fn), outcome}, boost::asio::use_awaitable);
  return detail::blocking_result<R>(std::move(done), std::move(outcome));
}

}  // namespace ormelk::runtime
