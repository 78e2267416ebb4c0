#include "runtime/semaphore.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <latch>
#include <string>
#include <vector>
#include "frame_sentinel.hpp"

namespace ormelk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> take_in_turn(AsyncSemaphore sem, int id, std::vector<int>* order) {
  auto permit = co_await sem.acquire();
  order->push_back(id);
}

TEST(AsyncSemaphore, HandsPermitsToWaitersInArrivalOrder) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ctx, take_in_turn(sem, i, &order), asio::detached);
    ctx.poll();  // the waiter is parked before the next one arrives
  }
  EXPECT_TRUE(order.empty());
  held->release();
  // The freed permit belongs to the first waiter: no barging.
  EXPECT_FALSE(sem.try_acquire());
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, PermitsAreMovableAndReleasedOnce) {
  AsyncSemaphore sem(2);
  auto a = sem.try_acquire();
  ASSERT_TRUE(a);
  EXPECT_EQ(sem.available(), 1u);
  AsyncSemaphore::Permit moved = std::move(*a);
  EXPECT_FALSE(a->held());
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  AsyncSemaphore::Permit other;
  other = std::move(moved);
  EXPECT_TRUE(other.held());
  other.release();
  other.release();
  EXPECT_EQ(sem.available(), 2u);
}

asio::awaitable<std::string> acquire_outcome(AsyncSemaphore sem) {
  try {
    auto permit = co_await sem.acquire();
    co_return "acquired";
  } catch (const SemaphoreClosed& e) {
    co_return e.what();
  }
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquires) {
  asio::io_context ctx;
  AsyncSemaphore sem(0);
  std::vector<std::string> outcomes;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(ctx, acquire_outcome(sem), [&](std::exception_ptr e, std::string s) {
      ASSERT_FALSE(e);
      outcomes.push_back(s);
    });
  }
  ctx.poll();
  sem.close();
  ctx.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"semaphore closed", "semaphore closed"}));
  EXPECT_TRUE(sem.closed());
  EXPECT_FALSE(sem.try_acquire());
  ctx.restart();
  asio::co_spawn(ctx, acquire_outcome(sem),
                 [&](std::exception_ptr, std::string s) { outcomes.push_back(s); });
  ctx.run();
  EXPECT_EQ(outcomes.back(), "semaphore closed");
}

asio::awaitable<bool> acquire_within(AsyncSemaphore sem) {
  auto limited = with_timeout(sem.acquire(), 1ms);
  auto permit = co_await std::move(limited);
  co_return permit.has_value();
}

TEST(AsyncSemaphore, ATimedOutWaiterTakesNoPermit) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::optional<bool> got;
  asio::co_spawn(ctx, acquire_within(sem), [&](std::exception_ptr e, bool v) {
    ASSERT_FALSE(e);
    got = v;
  });
  ctx.run();
  EXPECT_EQ(got, false);
  held->release();
  EXPECT_EQ(sem.available(), 1u);
}

asio::awaitable<void> hold_briefly(AsyncSemaphore sem, std::shared_ptr<std::atomic<int>> inside,
                                   std::shared_ptr<std::atomic<int>> peak, std::latch* done) {
  {
    auto permit = co_await sem.acquire();
    int now = inside->fetch_add(1) + 1;
    int seen = peak->load();
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    co_await yield_once();
    inside->fetch_sub(1);
  }
  done->count_down();
}

TEST(AsyncSemaphore, NeverGrantsMoreThanItsPermitsAcrossThreads) {
  Runtime rt(4);
  AsyncSemaphore sem(3);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  std::latch done(100);
  for (int i = 0; i < 100; ++i) {
    spawn_detached(rt.executor(), hold_briefly(sem, inside, peak, &done));
  }
  done.wait();
  EXPECT_LE(peak->load(), 3);
  EXPECT_GE(peak->load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

asio::awaitable<void> add_under_lock(std::shared_ptr<AsyncMutex> m, std::shared_ptr<int> counter,
                                     std::latch* done) {
  for (int k = 0; k < 10; ++k) {
    auto guard = co_await m->lock();
    int before = *counter;
    co_await yield_once();
    *counter = before + 1;
  }
  done->count_down();
}

TEST(AsyncMutex, SerialisesCriticalSectionsThatSpanAwaits) {
  Runtime rt(4);
  auto mutex = std::make_shared<AsyncMutex>();
  auto counter = std::make_shared<int>(0);
  std::latch done(50);
  for (int i = 0; i < 50; ++i) spawn_detached(rt.executor(), add_under_lock(mutex, counter, &done));
  done.wait();
  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(*counter, 500);
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
  AsyncMutex m;
  auto guard = m.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(m.try_lock());
  guard->unlock();
  EXPECT_FALSE(guard->owns_lock());
  EXPECT_TRUE(m.try_lock());
}

using test::FrameSentinel;

asio::awaitable<void> wait_for_permit(AsyncSemaphore sem,
                                      std::shared_ptr<std::atomic<bool>> destroyed) {
  FrameSentinel sentinel{destroyed};
  auto permit = co_await sem.acquire();
}

// The waiting frame owns the semaphore that owns the waiter: only the
// context's destruction can free it.
TEST(AsyncSemaphore, AParkedWaiterIsFreedWithItsContext) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, wait_for_permit(AsyncSemaphore(0), destroyed), asio::detached);
    ctx.poll();  // run() would wait for the parked task
    EXPECT_FALSE(*destroyed);
  }
  EXPECT_TRUE(*destroyed);
}

}  // namespace
}  // namespace ormelk::runtime
