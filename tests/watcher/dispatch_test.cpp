// The bounded hand-over queue and the per-path serialisation of runs.
#include "watcher/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ingest_support.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using ormelk::testing::watch::eventually;
using ormelk::watcher::EventQueue;
using ormelk::watcher::PathRunner;

// offer is true only when the path newly takes one of the two places. taken frees a place and
// returns the kept path that now fills it, so after taken("/a") the waiting paths are /b and /c,
// with /d still kept.
TEST(EventQueue, BoundsWaitingPathsAndKeepsTheRestForLater) {
  EventQueue q(2);
  EXPECT_TRUE(q.offer("/a"));
  EXPECT_FALSE(q.offer("/a"));  // already waiting
  EXPECT_TRUE(q.offer("/b"));
  EXPECT_FALSE(q.offer("/c"));  // full: kept
  EXPECT_FALSE(q.offer("/d"));
  EXPECT_FALSE(q.offer("/c"));  // kept once
  // Kept paths come back one per path taken (in path order).
  EXPECT_EQ(q.taken("/a"), fs::path("/c"));
  EXPECT_FALSE(q.offer("/a"));  // full again: kept
  // /d was kept earlier than /a, yet /a comes back first, because kept paths are ordered by path
  // and not by arrival.
  EXPECT_EQ(q.taken("/b"), fs::path("/a"));
  EXPECT_EQ(q.taken("/c"), fs::path("/d"));
  EXPECT_EQ(q.taken("/a"), std::nullopt);
  EXPECT_EQ(q.taken("/d"), std::nullopt);
  EXPECT_TRUE(q.offer("/e"));  // room again
}

TEST(EventQueue, ClosedQueueDropsOffersAndKeptPaths) {
  EventQueue q(1);
  EXPECT_TRUE(q.offer("/a"));
  EXPECT_FALSE(q.offer("/b"));
  q.close();
  // /b was kept before the close, so a queue still open would return it here.
  EXPECT_EQ(q.taken("/a"), std::nullopt);
  // The only place is free by now, so this refusal comes from the close and not from a full queue.
  EXPECT_FALSE(q.offer("/c"));
}

// Records runs per path; every run waits until the gate opens.
struct Recorder {
  std::mutex mutex;
  std::map<fs::path, int> runs;
  std::map<fs::path, int> active;
  int max_active_same_path = 0;
  int max_active_total = 0;
  int active_total = 0;
  // Atomic because the test sets it while runs poll it without the mutex.
  std::atomic<bool> open{false};
  std::atomic<bool> fail{false};

  // Takes the mutex itself, so it must not be called with the mutex held. Asking for an unknown
  // path inserts it with 0, which also raises the map's size().
  int get(std::map<fs::path, int>& m, const fs::path& p) {
    std::lock_guard lock(mutex);
    return m[p];
  }
};

// Both parameters are held by value, so they live in the coroutine frame across its suspensions.
boost::asio::awaitable<void> gated_run(std::shared_ptr<Recorder> r, fs::path path) {
  {
    // The block ends the lock before the first co_await; a std::mutex must be released by the
    // thread that locked it, and a coroutine may resume on another.
    std::lock_guard lock(r->mutex);
    ++r->runs[path];
    r->max_active_same_path = std::max(r->max_active_same_path, ++r->active[path]);
    r->max_active_total = std::max(r->max_active_total, ++r->active_total);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  // The timer wait suspends the coroutine instead of blocking a runtime thread.
  while (!r->open) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  {
    std::lock_guard lock(r->mutex);
    --r->active[path];
    --r->active_total;
  }
  // Thrown after the counters drop, so an active count of 0 does not yet mean that the runner has
  // seen the failure.
  if (r->fail) throw std::runtime_error("run failed");
}

TEST(PathRunner, OneRunPerPathAtATimeAndOneMoreForChangesMeanwhile) {
  ormelk::runtime::Runtime rt(2);
  auto rec = std::make_shared<Recorder>();
  auto runner = std::make_shared<PathRunner>(
      rt.executor(), [rec](fs::path p) { return gated_run(rec, std::move(p)); });

  runner->submit("/a");
  ASSERT_TRUE(eventually([&] { return rec->get(rec->active, "/a") == 1; }));
  // The first run is still held at the gate, so these three submissions merge into one further
  // run: two in total, not four.
  for (int i = 0; i < 3; ++i) runner->submit("/a");
  runner->submit("/b");
  // Another path runs alongside.
  ASSERT_TRUE(eventually([&] { return rec->get(rec->active, "/b") == 1; }));
  EXPECT_EQ(rec->get(rec->runs, "/a"), 1);

  rec->open = true;
  ASSERT_TRUE(eventually([&] {
    // The active counts are needed as well, since the count of runs reaches 2 when the second run
    // starts.
    return rec->get(rec->runs, "/a") == 2 && rec->get(rec->active, "/a") == 0 &&
           rec->get(rec->active, "/b") == 0;
  }));
  EXPECT_EQ(rec->get(rec->runs, "/b"), 1);
  EXPECT_EQ(rec->max_active_same_path, 1);
  EXPECT_EQ(rec->max_active_total, 2);

  // Once idle, a new submission starts a new run.
  runner->submit("/a");
  EXPECT_TRUE(eventually([&] { return rec->get(rec->runs, "/a") == 3; }));
  rt.shutdown();
}

// Paths beyond the parallel runs wait for a free one; every path still runs.
TEST(PathRunner, RunsAtMostTheParallelPathsAtATime) {
  ormelk::runtime::Runtime rt(2);
  auto rec = std::make_shared<Recorder>();
  auto runner = std::make_shared<PathRunner>(
      rt.executor(), [rec](fs::path p) { return gated_run(rec, std::move(p)); }, 2);
  const std::vector<fs::path> paths = {"/a", "/b", "/c", "/d", "/e"};
  for (const auto& path : paths) runner->submit(path);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rec->mutex);
    return rec->active_total == 2;
  }));
  rec->open = true;
  ASSERT_TRUE(eventually([&] {
    // Locks directly so that both values are read at one moment. A total of 0 can also occur
    // between runs, hence the check that all five paths have started.
    std::lock_guard lock(rec->mutex);
    return rec->active_total == 0 && rec->runs.size() == paths.size();
  }));
  for (const auto& path : paths) EXPECT_EQ(rec->get(rec->runs, path), 1) << path;
  EXPECT_EQ(rec->max_active_total, 2);
  rt.shutdown();
}

TEST(PathRunner, AFailedRunDoesNotBlockThePath) {
  ormelk::runtime::Runtime rt(2);
  auto rec = std::make_shared<Recorder>();
  rec->open = true;
  rec->fail = true;
  auto runner = std::make_shared<PathRunner>(
      rt.executor(), [rec](fs::path p) { return gated_run(rec, std::move(p)); });
  runner->submit("/a");
  ASSERT_TRUE(eventually(
      [&] { return rec->get(rec->active, "/a") == 0 && rec->get(rec->runs, "/a") == 1; }));
  // Submits on every poll because the runner may still be finishing the failed run; several
  // submissions can get through, hence at least 2.
  ASSERT_TRUE(eventually([&] {
    runner->submit("/a");
    return rec->get(rec->runs, "/a") >= 2;
  }));
  rt.shutdown();
}

}  // namespace
