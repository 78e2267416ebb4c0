// The process runtime: one io_context run by N worker threads, plus the
// blocking pool. Also spawn_detached for fire-and-forget tasks.
#pragma once

#include "runtime/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace ormelk::runtime {

class Runtime {
 public:
  // Starts `worker_threads` threads (0 = one per usable core) running the
  // context. Throws std::system_error when a thread cannot be started (the
  // threads already started are stopped first).
  explicit Runtime(unsigned worker_threads = 0);
  Runtime(unsigned worker_threads, BlockingPool::Options blocking);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return *ctx_; }
  boost::asio::any_io_executor executor() { return ctx_->get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }

  // Runs `task` on the context (the workers run it) and blocks the calling
  // thread until it ends; returns its value or rethrows its exception. Throws
  // std::future_error (broken_promise) when the task was dropped unfinished.
  // Never call it from a thread of this runtime.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // The ordered release: stop the workers (no task runs further), let running
  // blocking jobs finish, drop the queued ones, then destroy every task frame
  // still alive. Idempotent; the context is unusable afterwards.
  void shutdown();

 private:
  void start(unsigned worker_threads);
  void stop_workers();

  BlockingPool pool_;
  std::optional<boost::asio::io_context> ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool installed_ = false;
  bool shut_down_ = false;
};

// Spawns a task that nobody awaits. A task that throws prints "task fault:
// <what>" on stderr and ends only itself.
void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

// Prints the fault of a task that ended by an exception.
void report_task_fault(std::exception_ptr error);

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(*ctx_, std::move(task), [promise](std::exception_ptr e) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value();
    });
  } else {
    boost::asio::co_spawn(*ctx_, std::move(task), [promise](std::exception_ptr e, T value) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value(std::move(value));
    });
  }
  promise.reset();
  return future.get();
}

}  // namespace ormelk::runtime
