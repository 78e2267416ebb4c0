/*
 * Runs coroutines on a Runtime and checks what reaches the blocking caller, what becomes of faults
 * in detached work and what is freed with the runtime. block_on carries a value or an exception
 * back to the test thread. Detached work has no receiver, so its faults are looked for in captured
 * stderr.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <string>

namespace ormelk::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> throw_after_yield(std::string what) {
  auto ex = co_await asio::this_coro::executor;
  // Suspending once means the exception is thrown after the executor resumes the body, not during
  // its first run.
  co_await asio::post(ex, asio::use_awaitable);
  throw std::runtime_error(what);
}

asio::awaitable<int> answer() { co_return 42; }

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_THROW(rt.block_on(throw_after_yield("failed")), std::runtime_error);
  EXPECT_NO_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()));
}

// With a single worker, a fault that reached run() would stop all work: the
// runtime must go on serving after it.
TEST(Runtime, AThrowingDetachedTaskEndsOnlyItself) {
  Runtime rt(1);
  ::testing::internal::CaptureStderr();
  spawn_detached(rt.executor(), throw_after_yield("boom\x1b[31m"));
  asio::post(rt.context(), [] { throw std::runtime_error("handler fault"); });
  // Both faults are queued ahead of this coroutine on the one worker, and the timer wait leaves
  // room for the yielded task to throw before stderr is read.
  int after = rt.block_on([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return co_await answer();
  }());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, 42);
  EXPECT_NE(err.find("task fault: boom"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << "control characters are escaped";
  EXPECT_NE(err.find("task fault: handler fault"), std::string::npos) << err;
}

// The token is a parameter and so lives in the coroutine frame: it is released when the frame is
// destroyed.
asio::awaitable<void> wait_forever(std::shared_ptr<int> token) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Runtime, ReleaseDestroysTasksThatNeverEnded) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    Runtime rt(2);
    // The test gives up its own reference here, or the weak pointer could not expire.
    spawn_detached(rt.executor(), wait_forever(std::move(token)));
    rt.block_on(answer());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, ShutdownIsIdempotent) {
  Runtime rt(1);
  rt.shutdown();
  rt.shutdown();
}

}  // namespace
}  // namespace ormelk::runtime
