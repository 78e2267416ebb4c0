/*
 * Checks that blocking jobs run on a pool of their own while the coroutines that wait for them
 * stay on their executor. `run_blocking` takes a callable, suspends the caller, and resumes it
 * with the job's value or exception. The coroutines here wrap such calls, and the tests drive them
 * with `block_on`, `co_spawn` or `spawn_detached`. Other tests post to a `BlockingPool` directly
 * to check its growth, order, retirement and shutdown. The last one checks what happens to running
 * jobs, queued jobs and waiting frames when a runtime is released.
 */
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame_sentinel.hpp"

namespace ormelk::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> add_on_pool(int a, int b) {
  auto job = [a, b] { return a + b; };
  co_return co_await run_blocking(std::move(job));
}

asio::awaitable<bool> job_elsewhere_resume_here() {
  auto ex = co_await asio::this_coro::executor;
  auto job = [] { return std::this_thread::get_id(); };
  std::thread::id job_thread = co_await run_blocking(std::move(job));
  int sum = co_await add_on_pool(2, 3);
  // Three things must hold after the waits: the job ran on another thread, the nested call gave 5,
  // and this coroutine is back on a thread that runs its `io_context`. `target` gives null unless
  // the executor is of exactly that type.
  co_return job_thread != std::this_thread::get_id() && sum == 5 &&
      ex.target<asio::io_context::executor_type>()->running_in_this_thread();
}

TEST(RunBlocking, ReturnsValueAndResumesOnCallerExecutor) {
  Runtime rt(2);
  EXPECT_TRUE(rt.block_on(job_elsewhere_resume_here()));
}

asio::awaitable<std::string> failing_job() {
  // The return type is spelled out because a body that only throws would be deduced as `void`.
  auto job = []() -> int { throw std::runtime_error("job failed"); };
  try {
    co_await run_blocking(std::move(job));
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(RunBlocking, RethrowsTheJobsException) {
  Runtime rt(1);
  EXPECT_EQ(rt.block_on(failing_job()), "job failed");
}

asio::awaitable<void> set_on_pool(std::shared_ptr<std::atomic<bool>> flag) {
  auto job = [flag] { flag->store(true); };
  co_await run_blocking(std::move(job));
}

TEST(RunBlocking, VoidJobRunsToItsEnd) {
  Runtime rt(1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  rt.block_on(set_on_pool(flag));
  EXPECT_TRUE(flag->load());
}

TEST(RunBlocking, WorksWithoutARuntimeOnTheDefaultPool) {
  asio::io_context ctx;
  int result = 0;
  asio::co_spawn(ctx, add_on_pool(20, 22), [&](std::exception_ptr e, int v) {
    ASSERT_FALSE(e);
    result = v;
  });
  // `run()` returns once the context has no work left, so a result of 42 also shows that a wait on
  // the pool keeps the context busy until the job is done.
  ctx.run();
  EXPECT_EQ(result, 42);
}

// The latches are taken by shared pointer and by value because these coroutines run detached and
// may outlast the one that spawned them.
asio::awaitable<void> wait_at_gate(std::shared_ptr<std::latch> gate,
                                   std::shared_ptr<std::latch> started) {
  auto job = [gate, started] {
    // Counted down before blocking, so `started` reaches zero only when every job holds a thread.
    started->count_down();
    gate->wait();
  };
  co_await run_blocking(std::move(job));
}

asio::awaitable<int> one_more_while_two_hundred_wait() {
  auto gate = std::make_shared<std::latch>(1);
  auto started = std::make_shared<std::latch>(200);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) spawn_detached(ex, wait_at_gate(gate, started));
  auto all_started = [started] { started->wait(); };
  // The wait is itself a job, so it needs a 201st thread beside the blocked ones, and it does not
  // hold up one of the two runtime workers.
  co_await run_blocking(std::move(all_started));
  // All 200 are blocked now; one more job still runs.
  auto another = [] { return 201; };
  int value = co_await run_blocking(std::move(another));
  // Without this the 200 jobs would stay blocked in `gate->wait()` and never finish.
  gate->count_down();
  co_return value;
}

// Jobs that block (as jobs waiting for a connection lock do) must not keep
// a later job from starting: the pool grows instead.
TEST(BlockingPool, TwoHundredBlockedJobsDoNotStarveAnother) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(one_more_while_two_hundred_wait()), 201);
}

TEST(BlockingPool, RunsJobsInOrderWhenCappedAtOneThread) {
  // One thread at most, and an idle time of 10 s, long enough for the thread to be still there
  // when it is counted below.
  BlockingPool pool(BlockingPool::Options{1, std::chrono::seconds(10)});
  std::mutex mu;
  std::vector<int> order;
  std::latch done(5);
  for (int i = 0; i < 5; ++i) {
    pool.post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      done.count_down();
    });
  }
  // The latch also orders the five `push_back` calls before the read, so `order` needs no lock
  // here.
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool.thread_count(), 1u);
}

// Each round: a job runs (so a thread was started, again after the last
// round's retirement), then the idle thread retires. Both within a bound that
// only a stuck pool misses.
TEST(BlockingPool, IdleThreadsRetireAndThePoolGrowsAgain) {
  // Up to four threads that retire after 1 ms without work.
  BlockingPool pool(BlockingPool::Options{4, std::chrono::milliseconds(1)});
  const auto within_bound = [](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  for (int round = 0; round < 3; ++round) {
    // The job shares ownership of the flag, so the flag stays valid even if an assertion leaves
    // the round early.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    pool.post([ran] { ran->store(true); });
    ASSERT_TRUE(within_bound([&] { return ran->load(); })) << "round " << round << ": job not run";
    EXPECT_TRUE(within_bound([&] { return pool.thread_count() == 0; }))
        << "round " << round << ": idle thread did not retire";
  }
}

TEST(BlockingPool, JobsPostedAfterShutdownAreDroppedUnrun) {
  BlockingPool pool;
  pool.shutdown();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool ran = false;
  pool.post([&ran, token] { ran = true; });
  // Only a copy held by the posted job could keep the value alive now, so an expired `watch` shows
  // that the job was destroyed and not just left in a queue.
  token.reset();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

using test::FrameSentinel;

asio::awaitable<void> await_job(std::shared_ptr<std::atomic<bool>> destroyed,
                                std::shared_ptr<std::atomic<bool>> resumed,
                                std::function<void()> job) {
  // Lives in the coroutine's frame, so it ends with the frame whether or not the coroutine was
  // resumed. `resumed` is set only if the wait returns normally.
  FrameSentinel sentinel{destroyed};
  co_await run_blocking(std::move(job));
  resumed->store(true);
}

// Release order: workers stop, the running job finishes, the queued job never
// runs, and both waiting frames are destroyed without being resumed.
TEST(Runtime, ReleaseFinishesRunningJobsDropsQueuedOnesAndDestroysFrames) {
  // With a single pool thread, the second job has to queue for as long as the first one runs.
  auto rt = std::make_unique<Runtime>(2, BlockingPool::Options{1, std::chrono::seconds(10)});
  auto make = [] { return std::make_shared<std::atomic<bool>>(false); };
  auto first_destroyed = make(), first_resumed = make(), first_finished = make();
  auto second_destroyed = make(), second_resumed = make(), second_ran = make();
  std::latch first_started(1);
  // Taken before the release, since `rt` is already null while its runtime is being destroyed and
  // the first job still asks the pool then.
  BlockingPool* pool = &rt->blocking_pool();

  spawn_detached(rt->executor(), await_job(first_destroyed, first_resumed, [&, first_finished] {
                   first_started.count_down();
                   // The job ends only once the pool is stopping, so it is certain to be still
                   // running when the release begins.
                   while (!pool->stopping())
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   first_finished->store(true);
                 }));
  first_started.wait();
  spawn_detached(rt->executor(), await_job(second_destroyed, second_resumed,
                                           [second_ran] { second_ran->store(true); }));
  // Wait until the second job is queued behind the first.
  while (pool->queued_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Returns only after the running job has finished, so the flags can be read right away.
  rt.reset();

  EXPECT_TRUE(first_finished->load());
  EXPECT_FALSE(second_ran->load());
  EXPECT_FALSE(first_resumed->load());
  EXPECT_FALSE(second_resumed->load());
  EXPECT_TRUE(first_destroyed->load());
  EXPECT_TRUE(second_destroyed->load());
}

}  // namespace
}  // namespace ormelk::runtime
