#include "runtime/runtime.hpp"

#include "base/log.hpp"
#include "runtime/cores.hpp"
#include "runtime/pool_link.hpp"

#include <boost/asio/detached.hpp>

#include <cstdio>
#include <string>
#include <system_error>

namespace ormelk::runtime {

namespace detail {
boost::asio::execution_context::id PoolLink::id;
}  // namespace detail

namespace {

void print_fault(const char* what) {
  std::string text = base::escape_control(what);
  std::fprintf(stderr, "task fault: %s\n", text.c_str());
}

// Runs the context on one worker; a handler that throws out of run() is
// reported and the worker goes on, so a fault ends only its own task.
void worker_main(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      print_fault(e.what());
    } catch (...) {
      print_fault("unknown exception");
    }
  }
}

}  // namespace

void report_task_fault(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    print_fault(e.what());
  } catch (...) {
    print_fault("unknown exception");
  }
}

Runtime::Runtime(unsigned worker_threads) : Runtime(worker_threads, BlockingPool::Options{}) {}

Runtime::Runtime(unsigned worker_threads, BlockingPool::Options blocking) : pool_(blocking) {
  if (worker_threads == 0) worker_threads = usable_cores();
  ctx_.emplace(static_cast<int>(worker_threads));
  boost::asio::use_service<detail::PoolLink>(*ctx_).set_pool(&pool_);
  work_.emplace(ctx_->get_executor());
  try {
    start(worker_threads);
  } catch (...) {
    shutdown();
    throw;
  }
  installed_ = BlockingPool::install(&pool_);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start(unsigned worker_threads) {
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    boost::asio::io_context* ctx = &*ctx_;
    workers_.emplace_back([ctx] { worker_main(*ctx); });
  }
}

void Runtime::stop_workers() {
  work_.reset();
  ctx_->stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  stop_workers();
  pool_.shutdown();
  if (installed_) BlockingPool::uninstall(&pool_);
  installed_ = false;
  // Destroying the context destroys the handlers it still holds, and with
  // them the frames of tasks that never finished.
  ctx_.reset();
}

void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) { report_task_fault(e); });
}

}  // namespace ormelk::runtime
