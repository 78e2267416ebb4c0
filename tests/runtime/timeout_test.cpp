/*
 * Checks with_timeout against operations that finish, fail or wait far too long. A helper runs
 * each one on a fresh io_context and hands its value or exception to the test. Operations with a
 * value give an optional, and void ones give a bool that is false on timeout.
 */
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>

namespace ormelk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> ready(int v) { co_return v; }

asio::awaitable<int> never() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::hours(24));
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}

asio::awaitable<int> fails() {
  throw std::runtime_error("op failed");
  // Never reached, but a co_return is what makes this function a coroutine, so the throw happens
  // when it is awaited and not when it is called.
  co_return 0;
}

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<void> never_void() { co_await never(); }

// True when the operation runs on a strand (so its end and the timer's
// cancellation are never on two threads at once).
asio::awaitable<bool> on_a_strand() {
  auto ex = co_await asio::this_coro::executor;
  // target() gives null when the executor holds another type, so an operation outside such a
  // strand yields false.
  auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
  co_return strand != nullptr && strand->running_in_this_thread();
}

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out = std::move(v);
  });
  ctx.run();
  // Rethrown only after run() has returned, so the failure surfaces in the caller's expectation
  // rather than inside the context.
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

TEST(WithTimeout, GivesTheValueTheTimeOutOrTheFailure) {
  EXPECT_EQ(run(with_timeout(ready(7), 10s)), std::optional<int>(7));
  // run() would stay until the 24-hour timer fired if the timeout did not cancel the operation.
  EXPECT_EQ(run(with_timeout(never(), 1ms)), std::nullopt);
  EXPECT_THROW(run(with_timeout(fails(), 10s)), std::runtime_error);
  EXPECT_TRUE(run(with_timeout(nothing(), 10s)));
  EXPECT_FALSE(run(with_timeout(never_void(), 1ms)));
}

TEST(WithTimeout, RacesTheOperationAndItsTimerOnOneStrand) {
  EXPECT_EQ(run(with_timeout(on_a_strand(), 10s)), std::optional<bool>(true));
}

}  // namespace
}  // namespace ormelk::runtime
