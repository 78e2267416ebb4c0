/*
 * Drives semaphore permits and the mutex through grant, hand-over, close, timeout and
 * cancellation. With a plain io_context the work stays on the test thread: poll() runs tasks until
 * they park, the test changes the state, and run() drains the rest. The threaded cases use a
 * Runtime with four workers and a latch that tells the test thread when the tasks are done.
 * Coroutines take the semaphore by value, and the copies share one count. The last part scripts
 * the callback that acquire_while consults.
 */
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
#include <chrono>
#include <latch>
#include <optional>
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
  // The permit lives until the coroutine ends, and its release then admits the next waiter, so one
  // freed permit is enough to run the whole queue.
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
  // Moving transfers the duty to give the permit back. Destroying the emptied source below must
  // leave the count at 1, not raise it to 2.
  AsyncSemaphore::Permit moved = std::move(*a);
  EXPECT_FALSE(a->held());
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  AsyncSemaphore::Permit other;
  other = std::move(moved);
  EXPECT_TRUE(other.held());
  other.release();
  // A second release does nothing: the count ends at 2, where a double return would make it 3.
  other.release();
  EXPECT_EQ(sem.available(), 2u);
}

asio::awaitable<std::string> acquire_outcome(AsyncSemaphore sem) {
  try {
    auto permit = co_await sem.acquire();
    co_return "acquired";
  } catch (const SemaphoreClosed& e) {
    // The exception becomes an ordinary string, so the completion handlers can compare both
    // outcomes in one list.
    co_return e.what();
  }
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquires) {
  asio::io_context ctx;
  // With no permits at all, an acquire can only park, which makes close() the one thing that ends
  // the wait.
  AsyncSemaphore sem(0);
  std::vector<std::string> outcomes;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(ctx, acquire_outcome(sem), [&](std::exception_ptr e, std::string s) {
      ASSERT_FALSE(e);
      outcomes.push_back(s);
    });
  }
  // Both tasks must be parked before close() so that it is the waiters that fail, not acquires
  // that start afterwards.
  ctx.poll();
  sem.close();
  ctx.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"semaphore closed", "semaphore closed"}));
  EXPECT_TRUE(sem.closed());
  EXPECT_FALSE(sem.try_acquire());
  // The context stopped when it ran out of work, and a further run() would return at once without
  // this.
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
  // The only permit stays taken for the whole run, so the 1 ms limit is what ends the wait.
  auto held = sem.try_acquire();
  std::optional<bool> got;
  asio::co_spawn(ctx, acquire_within(sem), [&](std::exception_ptr e, bool v) {
    ASSERT_FALSE(e);
    got = v;
  });
  ctx.run();
  EXPECT_EQ(got, false);
  held->release();
  // A waiter left in the queue would have been handed the released permit, and the count would
  // read 0 here.
  EXPECT_EQ(sem.available(), 1u);
}

asio::awaitable<void> hold_briefly(AsyncSemaphore sem, std::shared_ptr<std::atomic<int>> inside,
                                   std::shared_ptr<std::atomic<int>> peak, std::latch* done) {
  {
    // The inner scope gives the permit back before the latch is counted down. Otherwise the test
    // thread could wake and read fewer than 3 available permits.
    auto permit = co_await sem.acquire();
    int now = inside->fetch_add(1) + 1;
    int seen = peak->load();
    // Raises the peak without losing a larger value from another thread. A failed exchange reloads
    // seen: with now at 2 and seen at 1, a peak that has meanwhile become 3 is loaded into seen
    // and ends the loop.
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    // Yielding with the permit held lets other tasks run in the meantime, so an excess grant would
    // have a chance to show in the peak.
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
  // The count must equal the number of tasks spawned below, or the wait would never end or would
  // end early.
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
    // The counter is a plain int, read before a suspension and written after it. If two tasks got
    // in together, both could read 7 and both write 8, and one addition would be lost.
    int before = *counter;
    co_await yield_once();
    *counter = before + 1;
  }
  // Reached after the last guard has gone out of scope, so the mutex is free of this task when the
  // latch opens.
  done->count_down();
}

TEST(AsyncMutex, SerialisesCriticalSectionsThatSpanAwaits) {
  Runtime rt(4);
  auto mutex = std::make_shared<AsyncMutex>();
  auto counter = std::make_shared<int>(0);
  std::latch done(50);
  for (int i = 0; i < 50; ++i) spawn_detached(rt.executor(), add_under_lock(mutex, counter, &done));
  done.wait();
  // Taking the lock shows that no task still holds it. The expected total is 50 tasks times 10
  // rounds, 500.
  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(*counter, 500);
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
  AsyncMutex m;
  auto guard = m.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(m.try_lock());
  // After an explicit unlock the guard stays in scope but owns nothing, so the mutex can be taken
  // again while the guard object is alive.
  guard->unlock();
  EXPECT_FALSE(guard->owns_lock());
  EXPECT_TRUE(m.try_lock());
}

using test::FrameSentinel;

asio::awaitable<void> wait_for_permit(AsyncSemaphore sem,
                                      std::shared_ptr<std::atomic<bool>> destroyed) {
  // A local of the frame, so the flag is set when the frame goes, even if the coroutine never gets
  // past the acquire.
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

// acquire_while: the one end of a wait that a look may end, whichever of
// the permit and the look's end comes first.
namespace acquire_while_test {

// What the look says, in turn, each time it is asked.
enum class Say {
  Now,             // ask again at once
  Later,           // ask again in an hour
  End,             // the wait is over
  ReleaseThenEnd,  // the held permit is handed back, then the wait is over
};

// State shared by the test and the look: the answers to give, how often the look was asked, and
// the permit that keeps the semaphore empty until the script or the test drops it.
struct Script {
  std::vector<Say> says;
  std::size_t asked = 0;
  std::optional<AsyncSemaphore::Permit> held;
};

// The returned callback gives the time of the next look, or nothing to end the wait. It shares
// ownership of the script, so the test can inspect the count and drop the permit while the
// callback is in use.
AsyncSemaphore::Look look_of(std::shared_ptr<Script> script) {
  return [script]() -> std::optional<std::chrono::steady_clock::time_point> {
    const std::size_t i = script->asked++;
    // Past the end of the list the answer is End, so an unexpected extra look finishes the wait
    // and shows up in the count instead of hanging the test.
    const Say say = i < script->says.size() ? script->says[i] : Say::End;
    const auto now = std::chrono::steady_clock::now();
    switch (say) {
      case Say::Now:
        return now;
      case Say::Later:
        return now + std::chrono::hours(1);
      case Say::ReleaseThenEnd:
        // Dropping the permit inside the look frees it while the waiter is still parked. The wait
        // then has both a permit and an end, and the permit is expected to win.
        script->held.reset();
        return std::nullopt;
      case Say::End:
        return std::nullopt;
    }
    return std::nullopt;
  };
}

// One row of the table: the starting state and the script, then the expected result. The last two
// fields say whether the wait yields a permit and how many looks it takes.
struct Case {
  const char* name;
  bool held;  // the one permit is taken when the wait begins
  std::vector<Say> says;
  bool release_while_parked;  // handed back once the waiter is parked
  bool permitted;
  std::size_t asked;
};

TEST(AsyncSemaphore, AWaitThatALookMayEndEndsOnceWithThePermitOrWithout) {
  const Case cases[] = {
      {"a free permit is taken without a look", false, {}, false, true, 0},
      {"a look that ends the wait before it begins", true, {Say::End}, false, false, 1},
      {"a look that ends the wait later", true, {Say::Now, Say::Now, Say::End}, false, false, 3},
      {"a permit handed back as the look ends the wait",
       true,
       {Say::Now, Say::ReleaseThenEnd},
       false,
       true,
       2},
      {"a permit handed back between two looks", true, {Say::Later}, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    AsyncSemaphore sem(1);
    auto script = std::make_shared<Script>();
    script->says = c.says;
    if (c.held) script->held = sem.try_acquire();
    // Counts completions, so a wait ended by both the permit and the look would show as 2.
    int ends = 0;
    std::optional<AsyncSemaphore::Permit> got;
    asio::co_spawn(ctx, sem.acquire_while(look_of(script)),
                   [&](std::exception_ptr e, std::optional<AsyncSemaphore::Permit> permit) {
                     EXPECT_FALSE(e);
                     ++ends;
                     got = std::move(permit);
                   });
    if (c.release_while_parked) {
      // Runs the first look, which asks to be called again in an hour, and leaves the waiter
      // parked. Dropping the permit then ends the wait long before that second look.
      ctx.poll();
      ASSERT_EQ(sem.waiting(), 1u);
      script->held.reset();
    }
    // Returns once nothing is left to do: the wait has ended and no look
    // is still armed.
    ctx.run();
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(got.has_value() && got->held(), c.permitted);
    EXPECT_EQ(script->asked, c.asked);
    EXPECT_EQ(sem.waiting(), 0u);
    // No permit is lost or kept by a wait that ended.
    got.reset();
    // Whichever side ended up with the permit drops it here, so the count must be back at 1 in
    // every case.
    script->held.reset();
    EXPECT_EQ(sem.available(), 1u);
  }
}

asio::awaitable<bool> acquire_while_within(AsyncSemaphore sem, AsyncSemaphore::Look look) {
  auto limited = with_timeout(sem.acquire_while(std::move(look)), 1ms);
  auto permit = co_await std::move(limited);
  co_return permit.has_value();
}

// A wait its caller cancels leaves neither a waiter nor an armed look
// behind: run() returns long before the look's hour.
TEST(AsyncSemaphore, ACancelledWaitThatALookMayEndLeavesNothingBehind) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto script = std::make_shared<Script>();
  script->says = {Say::Later};
  // Keeps the semaphore empty, so neither a permit nor the scripted look can end the wait before
  // the 1 ms limit.
  script->held = sem.try_acquire();
  std::optional<bool> got;
  asio::co_spawn(ctx, acquire_while_within(sem, look_of(script)),
                 [&](std::exception_ptr e, bool v) {
                   EXPECT_FALSE(e);
                   got = v;
                 });
  ctx.run();
  EXPECT_EQ(got, false);
  EXPECT_EQ(sem.waiting(), 0u);
  script->held.reset();
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace acquire_while_test

}  // namespace
}  // namespace ormelk::runtime
