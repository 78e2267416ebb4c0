/*
 * Checks who may hold the lock together and in what order waiting tasks get it. Tasks append their
 * name to a log once admitted, then park their guard in a shared vector, so the test decides when
 * holders leave by clearing it. Everything runs on one thread, and the context is polled between
 * steps to make arrival order certain.
 */
#include "runtime/async_rwlock.hpp"
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace ormelk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> take(const AsyncRwLock* lock, bool exclusive, std::string name,
                           std::vector<std::string>* log, std::vector<AsyncRwLock::Guard>* held) {
  AsyncRwLock::Guard guard;
  if (exclusive)
    guard = co_await lock->write();
  else
    guard = co_await lock->read();
  log->push_back(name);
  // Moving the guard out keeps the lock taken after this coroutine has ended.
  held->push_back(std::move(guard));
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context ctx;
  AsyncRwLock lock;
  std::vector<std::string> log;
  std::vector<AsyncRwLock::Guard> held;
  auto settle = [&] {
    ctx.restart();  // poll() stops the context whenever it runs out of work
    ctx.poll();
  };
  auto spawn = [&](bool exclusive, std::string name) {
    asio::co_spawn(ctx, take(&lock, exclusive, name, &log, &held), asio::detached);
    // Each task is admitted or parked before the next one is spawned.
    settle();
  };
  spawn(false, "r1");
  spawn(false, "r2");
  spawn(true, "w1");
  spawn(false, "r3");
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_FALSE(lock.try_read()) << "a writer waits";
  held.clear();  // both readers leave
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1"}));
  held.clear();
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1", "r3"}));
  EXPECT_TRUE(lock.try_read());
  // The reader r3 still has its guard in the vector, so readers may join but a writer may not.
  EXPECT_FALSE(lock.try_write());
  held.clear();
  EXPECT_TRUE(lock.try_write());
}

asio::awaitable<bool> write_within(const AsyncRwLock* lock) {
  auto limited = with_timeout(lock->write(), 1ms);
  auto guard = co_await std::move(limited);
  co_return guard.has_value();
}

TEST(AsyncRwLock, ATimedOutWriterNoLongerHoldsBackReaders) {
  asio::io_context ctx;
  AsyncRwLock lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  std::optional<bool> got;
  asio::co_spawn(ctx, write_within(&lock), [&](std::exception_ptr e, bool v) {
    ASSERT_FALSE(e);
    got = v;
  });
  ctx.run();
  EXPECT_EQ(got, false);
  // The first reader is still in place, so this succeeds only if the timed-out writer has left the
  // queue.
  EXPECT_TRUE(lock.try_read());
}

}  // namespace
}  // namespace ormelk::runtime
