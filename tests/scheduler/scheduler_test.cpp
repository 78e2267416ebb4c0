/*
 * Starts scheduler loops on a real Runtime and judges them by the "Scheduler: " lines they write
 * to stderr. One test compares those lines for several configurations; the others run a single
 * loop with long_job and a chosen period. There the job and the test thread share a Runs object:
 * the test polls its counters until enough runs have begun or ended, shuts the runtime down, and
 * only then reads the captured log, so that no loop is still writing.
 */
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "db/test_db.hpp"
#include "runtime/runtime.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::scheduler {
namespace scheduler_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The scheduler lines of `text`, in order, from their message on.
std::vector<std::string> scheduler_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = text.find("Scheduler: ", at)) != std::string::npos) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    // Searching resumes at the line's end, so a line is taken once even if the marker occurs in it
    // again. For a last line without a newline, end is npos: substr takes the rest and the next
    // find stops the loop.
    at = end;
  }
  return lines;
}

config::Config with_ai(bool memories, bool skills) {
  config::Config c;
  c.ai.provider = "claude_code";
  c.ai.memory_extraction = memories;
  c.ai.skills_discovery = skills;
  return c;
}

// Whole vectors are compared, so a missing, extra or reordered line fails as well as a wrong one:
// one line per kind, in the order ranking, duplicate cleanup, embedding refresh, skill cleanup.
TEST(StartScheduler, WhichKindsStart) {
  const std::string skipped_memory = "skipped (MemoryExtraction not active)";
  config::Config refused = with_ai(true, true);
  refused.scheduler.ranking.interval_hours = 0;
  // NaN compares false with everything, so a check of the form "threshold <= 0" would let it
  // through; the expected line requires that it is refused.
  refused.scheduler.duplicate_cleanup.similarity_threshold = std::nan("");
  // Zero itself is refused, so the lower bound is exclusive. Each bad setting stops its own task
  // only: embedding_refresh still starts in this case.
  refused.scheduler.skill_cleanup.similarity_threshold = 0.0;
  config::Config in_memory = with_ai(true, true);
  // Both switches stay on here, yet the expected lines are those of the default case: the storage
  // backend alone turns all four tasks off.
  in_memory.storage = config::StorageBackend::Ephemeral;
  struct Case {
    const char* what;
    config::Config config;
    std::vector<std::string> lines;
  } cases[] = {
      {"default",
       config::Config{},
       {"Scheduler: task 'ranking' " + skipped_memory,
        "Scheduler: task 'duplicate_cleanup' " + skipped_memory,
        "Scheduler: task 'embedding_refresh' " + skipped_memory,
        "Scheduler: task 'skill_cleanup' skipped (SkillsDiscovery not active)"}},
      {"skills only",
       with_ai(false, true),
       {"Scheduler: task 'ranking' " + skipped_memory,
        "Scheduler: task 'duplicate_cleanup' " + skipped_memory,
        "Scheduler: task 'embedding_refresh' " + skipped_memory,
        "Scheduler: starting task 'skill_cleanup' (every 24 hours)"}},
      {"both",
       with_ai(true, true),
       {"Scheduler: starting task 'ranking' (every 6 hours)",
        "Scheduler: starting task 'duplicate_cleanup' (every 24 hours)",
        "Scheduler: starting task 'embedding_refresh' (every 12 hours)",
        "Scheduler: starting task 'skill_cleanup' (every 24 hours)"}},
      {"refused settings",
       refused,
       {"Scheduler: task 'ranking' skipped (interval_hours is 0)",
        "Scheduler: task 'duplicate_cleanup' skipped (similarity_threshold nan is not above 0)",
        "Scheduler: starting task 'embedding_refresh' (every 12 hours)",
        "Scheduler: task 'skill_cleanup' skipped (similarity_threshold 0 is not above 0)"}},
      {"in-memory storage",
       in_memory,
       {"Scheduler: task 'ranking' " + skipped_memory,
        "Scheduler: task 'duplicate_cleanup' " + skipped_memory,
        "Scheduler: task 'embedding_refresh' " + skipped_memory,
        "Scheduler: task 'skill_cleanup' skipped (SkillsDiscovery not active)"}},
  };
  db::test::TempDatabase t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runtime::Runtime rt(1);
    ::testing::internal::CaptureStderr();
    // Long delays: the started loops only wait until the runtime goes.
    start_scheduler(c.config, t.db, {}, rt.executor(), {.start_delay_step = 1h});
    // The capture closes right after the call, so the lines must be written before start_scheduler
    // returns, not later by the loops.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(scheduler_lines(log), c.lines) << log;
  }
}

// A job that notes whether another run of its kind was under way, and
// takes longer than the loop's period.
struct Runs {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  // Set but never cleared, so a single overlap anywhere in the test is still visible at the end.
  std::atomic<bool> overlapped{false};
};

// The pointer is taken by value so that the coroutine frame keeps the counters alive across its
// wait.
asio::awaitable<JobOutcome> long_job(std::shared_ptr<Runs> runs) {
  runs->started.fetch_add(1);
  // fetch_add returns the old value: 0 for a lone run, 1 for a run that enters while another is
  // still waiting on its timer.
  if (runs->running.fetch_add(1) != 0) runs->overlapped = true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 30ms);
  co_await timer.async_wait(asio::use_awaitable);
  runs->running.fetch_sub(1);
  runs->finished.fetch_add(1);
  co_return std::string("not today");
}

TEST(TaskLoop, LateRunsFollowBackToBackWithoutOverlapping) {
  db::test::TempDatabase t;
  {
    auto guard = db::lock_connection(*t.db);
    // With exactly one project, one run of the loop is one call of the job, so the counters count
    // runs.
    testing::add_project(guard.connection(), "p");
  }
  auto runs = std::make_shared<Runs>();
  TaskSpec spec{ScheduledTaskKind::DuplicateCleanup,
                [runs](std::shared_ptr<db::Database>, std::string) { return long_job(runs); }, 10s};
  runtime::Runtime rt(2);
  ::testing::internal::CaptureStderr();
  // With a 5 ms period and a 30 ms job, the next run is already overdue whenever one ends.
  runtime::spawn_detached(rt.executor(), run_task_loop(spec, t.db, {}, 0ms, 5ms));
  // A fifth start means the loop has logged the fourth run's end: a job's
  // own end comes before the loop's line about it.
  for (int i = 0; i < 1000 && runs->started < 5; ++i) std::this_thread::sleep_for(10ms);
  rt.shutdown();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Not an exact count: the fifth run may or may not finish before the shutdown.
  EXPECT_GE(runs->finished, 4);
  EXPECT_FALSE(runs->overlapped);
  const auto lines = scheduler_lines(log);
  // Each finished run logs two lines, its start and its completion, so four runs give eight. An
  // ASSERT, because the lines are indexed below.
  ASSERT_GE(lines.size(), 8u) << log;
  EXPECT_EQ(lines[0], "Scheduler: running task 'duplicate_cleanup'");
  EXPECT_EQ(lines[1],
            "Scheduler: task 'duplicate_cleanup' completed with 1 errors: 0 memories scanned, 0 "
            "duplicates removed");
  EXPECT_EQ(lines[2], lines[0]);
}

// The longest configurable period (interval_hours at its maximum) must not
// wrap the next deadline into the past.
TEST(TaskLoop, TheLongestPeriodRunsOnceAndWaits) {
  db::test::TempDatabase t;
  {
    auto guard = db::lock_connection(*t.db);
    testing::add_project(guard.connection(), "p");
  }
  auto runs = std::make_shared<Runs>();
  TaskSpec spec{ScheduledTaskKind::Ranking,
                [runs](std::shared_ptr<db::Database>, std::string) { return long_job(runs); }, 10s};
  // 4294967295 hours are about 1.5e16 ms, which fits 64 bits, but about 1.5e22 ns, which does not
  // (the limit is about 9.2e18).
  const std::chrono::milliseconds longest =
      std::chrono::hours(std::numeric_limits<std::uint32_t>::max());
  runtime::Runtime rt(1);
  ::testing::internal::CaptureStderr();
  runtime::spawn_detached(rt.executor(), run_task_loop(spec, t.db, {}, 0ms, longest));
  for (int i = 0; i < 1000 && runs->finished < 1; ++i) std::this_thread::sleep_for(10ms);
  // A deadline wrapped into the past would start a second run at once; at 30 ms a run, it would
  // finish within this pause and be counted.
  std::this_thread::sleep_for(100ms);
  rt.shutdown();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs->finished, 1) << log;
}

}  // namespace scheduler_test
}  // namespace ormelk::scheduler
