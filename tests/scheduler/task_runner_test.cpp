/*
 * Runs one pass of a scheduled task over the projects of a temporary database and checks its three
 * outputs: the returned totals, the events sent and the log on stderr. The Runner fixture ties
 * them together: run() blocks until run_task is done, while sender() turns each event into a line
 * of text. The jobs are either scripted by project id, to force an error, an exception or a
 * time-out, or the ones task_spec supplies, working on seeded rows. Within a test the events pile
 * up from run to run, whereas the log holds the latest run only.
 */
#include "scheduler/task_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "db/blocking.hpp"
#include "db/test_db.hpp"
#include "runtime/runtime.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::scheduler {
namespace task_runner_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using db::test::column0;

// Events as "type project text" lines.
std::string describe(const model::AppEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, model::RankingStart>) {
          return "ranking_start " + e.project_id;
        } else if constexpr (std::is_same_v<E, model::RankingComplete>) {
          // The three counts are promoted, demoted and removed, in that order: "1/0/1" is one
          // promoted and one removed.
          return "ranking_complete " + e.project_id + " " + std::to_string(e.promoted) + "/" +
                 std::to_string(e.demoted) + "/" + std::to_string(e.removed);
        } else if constexpr (std::is_same_v<E, model::RankingError>) {
          return "ranking_error " + e.project_id + " " + e.error;
        } else if constexpr (std::is_same_v<E, model::SchedulerTaskStart>) {
          return "start " + e.task_name + " " + e.project_id;
        } else if constexpr (std::is_same_v<E, model::SchedulerTaskComplete>) {
          return "complete " + e.task_name + " " + e.project_id + " " + e.detail;
        } else if constexpr (std::is_same_v<E, model::SchedulerTaskError>) {
          return "error " + e.task_name + " " + e.project_id + " " + e.error;
        } else {
          // Unlisted kinds still give a line, so an unexpected event breaks the comparison of the
          // whole list instead of passing unseen.
          return "other";
        }
      },
      event);
}

class Runner : public ::testing::Test {
 protected:
  // Each project also gets a session named "s-" plus its id; the memories added later name their
  // session by the same rule.
  void projects(std::initializer_list<const char*> ids) {
    t.with([&](SQLite::Database& c) {
      for (const char* id : ids) {
        testing::add_project(c, id);
        testing::add_session(c, std::string("s-") + id, id);
      }
    });
  }

  // The callback holds a bare pointer to the fixture, so it must not be called once the test is
  // over. It stores text, not the event, which leaves the fixture with no share in the event's
  // lifetime.
  model::AppEventSender sender() {
    return [this](model::SharedAppEvent event) {
      // The runtime has two threads, and events may arrive on either. The tests read the list
      // without the lock, after run() has returned.
      std::lock_guard lock(mutex);
      events.push_back(describe(*event));
    };
  }

  TaskResult run(TaskSpec spec) {
    ::testing::internal::CaptureStderr();
    TaskResult result = rt.block_on(run_task(std::move(spec), t.db, sender()));
    // The capture ends with the run, so anything a timed-out job writes later is not in log.
    log = ::testing::internal::GetCapturedStderr();
    return result;
  }

  bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }

  db::test::TempDatabase t;
  runtime::Runtime rt{2};
  std::mutex mutex;
  std::vector<std::string> events;
  std::string log;
};

// ---- fake jobs -------------------------------------------------------------

struct Gate {
  // Set by the test thread and read by a job on a runtime thread, hence atomic. It is held through
  // a shared_ptr because the job goes on after run() has returned.
  std::atomic<bool> open{false};
};

namespace {

// Waits (without blocking a thread) until the gate opens, then writes a
// memory of the project: the work of a job that outlived its time-out.
asio::awaitable<JobOutcome> slow_job(std::shared_ptr<db::Database> db, std::string project,
                                     std::shared_ptr<Gate> gate) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (!gate->open) {
    // Armed anew on each pass: a wait on an expired timer completes at once, and the loop would
    // spin.
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The project is captured by copy, so the closure owns its text wherever it is run.
  auto write = [project](SQLite::Database& c) {
    testing::add_memory(c, {.project = project, .session = "s-" + project, .title = "late"});
  };
  // The db parameter lives in the coroutine frame and keeps the database alive until the write is
  // done.
  co_await db::run_db_blocking(*db, std::move(write));
  co_return ProjectReport{};
}

}  // namespace

// The project id picks the outcome: p1 returns an error text, p2 throws, p3 waits on the gate past
// its time-out, and any other id succeeds with a report.
asio::awaitable<JobOutcome> scripted_job(std::string project, std::shared_ptr<db::Database> db,
                                         std::shared_ptr<Gate> gate) {
  if (project == "p1") co_return std::string("db is sad");
  if (project == "p2") throw std::runtime_error("boom");
  if (project == "p3") {
    auto slow = slow_job(std::move(db), project, std::move(gate));
    co_return co_await std::move(slow);
  }
  ProjectReport report;
  report.processed = 5;
  report.changed = 3;
  // Failed items are added to the run's errors although the project as a whole succeeded.
  report.failed = 2;
  report.info = "done with " + project;
  // The completion event carries its own text, and the run passes it on unchanged: the test finds
  // "5/3/2" at the end of the line for p4.
  report.completion = model::SchedulerTaskComplete{"embedding_refresh", project, "5/3/2"};
  co_return report;
}

TEST_F(Runner, FailedThrowingAndSlowProjectsAreCountedAndTheRunGoesOn) {
  projects({"p1", "p2", "p3", "p4"});
  auto gate = std::make_shared<Gate>();
  TaskSpec spec{ScheduledTaskKind::EmbeddingRefresh,
                [gate](std::shared_ptr<db::Database> db, std::string id) {
                  return scripted_job(std::move(id), std::move(db), gate);
                },
                300ms};
  const TaskResult result = run(spec);
  EXPECT_EQ(result.task_name, "embedding_refresh");
  EXPECT_EQ(result.errors, 5u);  // three projects, two memories of p4
  // Only p4 delivers a report, so its 5 processed and 3 changed are the totals of the whole run.
  EXPECT_EQ(result.items_processed, 5u);
  EXPECT_EQ(result.items_changed, 3u);
  EXPECT_EQ(result.details, "5 missing embeddings found, 3 embedded");
  // The strict order shows that projects are handled one after the other: each start is followed
  // by its own outcome before the next project begins, and a failure does not end the run.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start embedding_refresh p1",
                        "error embedding_refresh p1 db is sad",
                        "start embedding_refresh p2",
                        "error embedding_refresh p2 Task panicked: job failed: boom",
                        "start embedding_refresh p3",
                        "error embedding_refresh p3 Timed out after 300 seconds",
                        "start embedding_refresh p4",
                        "complete embedding_refresh p4 5/3/2",
                    }));
  for (const char* line : {"Embedding refresh failed for project p1: db is sad",
                           "Embedding refresh panicked for project p2: job failed: boom",
                           "Embedding refresh timed out for project p3", "done with p4"}) {
    EXPECT_TRUE(logged(line)) << line << "\n" << log;
  }
  // Exactly one log line per project, the successful one included, whose line is the info text of
  // its report.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_TRUE(logged("ERROR")) << log;
  EXPECT_TRUE(logged("ormelk::scheduler::tasks::embedding_refresh")) << log;

  // The detached job still runs, and what it writes stays.
  gate->open = true;
  std::vector<std::string> late;
  // Polls for up to 10 s and stops at the first row.
  for (int i = 0; i < 1000 && late.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    late = t.with([](SQLite::Database& c) {
      return column0(c, "SELECT project_id FROM memories WHERE title = 'late'");
    });
  }
  EXPECT_EQ(late, std::vector<std::string>{"p3"});
}

TEST_F(Runner, RankingOverABackDatedProject) {
  projects({"p1", "p2"});
  const auto days_ago = [](int days) {
    // The extra hour keeps the age clear of a day boundary: days_ago(60) is 60 days and one hour
    // old, and days_ago(0) is one hour ago rather than now.
    return base::format_rfc3339(base::utc_now() - std::chrono::hours(24 * days) - 1h);
  };
  t.with([&](SQLite::Database& c) {
    testing::add_memory(c, {.project = "p1",
                            .session = "s-p1",
                            .title = "promote",
                            .confidence = 0.8,
                            .access_count = 10,
                            .extracted_at = days_ago(60),
                            .last_accessed_at = days_ago(0),
                            .validated = true});
    // No access count or last access is given here: an unused memory, 40 days old, against the
    // used and validated one above.
    testing::add_memory(c, {.project = "p1",
                            .session = "s-p1",
                            .title = "remove",
                            .confidence = 0.5,
                            .extracted_at = days_ago(40)});
  });
  const TaskResult result = run(task_spec(ScheduledTaskKind::Ranking, config::Config{}));
  EXPECT_EQ(result.task_name, "ranking");
  EXPECT_EQ(result.errors, 0u);
  EXPECT_EQ(result.items_processed, 2u);
  // One promotion and one removal make the two changes; p2 has no memories and adds nothing.
  EXPECT_EQ(result.items_changed, 2u);
  EXPECT_EQ(result.details, "2 memories evaluated, 2 state changes");
  // Ranking reports through its own event types, not the generic start and complete. A project
  // without memories still gets both, with zero counts.
  EXPECT_EQ(events, (std::vector<std::string>{"ranking_start p1", "ranking_complete p1 1/0/1",
                                              "ranking_start p2", "ranking_complete p2 0/0/0"}));
  EXPECT_TRUE(logged("Ranked project p1: 2 evaluated, 1 promoted, 0 demoted, 1 removed")) << log;
  // A project without changes is not logged, though its events are sent.
  EXPECT_FALSE(logged("Ranked project p2")) << log;
}

TEST_F(Runner, DuplicateCleanupReportsItsDetail) {
  projects({"p1"});
  t.with([](SQLite::Database& c) {
    // Title and content are equal and only the extraction day differs, so one of the three must
    // survive. The test does not check which.
    for (const char* day : {"01", "02", "03"}) {
      testing::add_memory(c, {.project = "p1",
                              .session = "s-p1",
                              .title = "Same words here",
                              .content = "identical content",
                              .extracted_at = std::string("2026-01-") + day + "T00:00:00+00:00"});
    }
  });
  const TaskResult result = run(task_spec(ScheduledTaskKind::DuplicateCleanup, config::Config{}));
  EXPECT_EQ(result.details, "3 memories scanned, 2 duplicates removed");
  // The per-project event words its counts differently from the run's details ("3 scanned" against
  // "3 memories scanned"), so both texts are pinned.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start duplicate_cleanup p1",
                        "complete duplicate_cleanup p1 3 scanned, 2 duplicates removed"}));
  EXPECT_TRUE(logged("Duplicate cleanup for project p1: 3 scanned, 2 removed")) << log;

  // Nothing left to remove: the event, no INFO line.
  events.clear();
  run(task_spec(ScheduledTaskKind::DuplicateCleanup, config::Config{}));
  // The one memory scanned is the survivor of the first run. As the list was cleared, the last
  // event must belong to this run.
  EXPECT_EQ(events.back(), "complete duplicate_cleanup p1 1 scanned, 0 duplicates removed");
  EXPECT_FALSE(logged("Duplicate cleanup for project")) << log;
}

TEST_F(Runner, NoProjectsAndAFailedListing) {
  struct Case {
    ScheduledTaskKind kind;
    const char* details;
  } cases[] = {
      {ScheduledTaskKind::Ranking, "0 memories evaluated, 0 state changes"},
      {ScheduledTaskKind::DuplicateCleanup, "0 memories scanned, 0 duplicates removed"},
      {ScheduledTaskKind::EmbeddingRefresh, "0 missing embeddings found, 0 embedded"},
      {ScheduledTaskKind::SkillCleanup, "0 skills scanned, 0 duplicates removed"},
  };
  for (const auto& c : cases) {
    const TaskResult result = run(task_spec(c.kind, config::Config{}));
    EXPECT_EQ(result.details, c.details);
    // Counts cannot be negative, so a zero sum means that all three are zero.
    EXPECT_EQ(result.items_processed + result.items_changed + result.errors, 0u);
  }
  EXPECT_TRUE(events.empty());

  // With the table renamed, the query for project ids fails before any job can start.
  t.with([](SQLite::Database& c) { c.exec("ALTER TABLE projects RENAME TO projects_gone"); });
  // The failure comes back as an ordinary result, not as an exception: one error, the database's
  // message in the details, and no items.
  const TaskResult failed = run(task_spec(ScheduledTaskKind::SkillCleanup, config::Config{}));
  EXPECT_EQ(failed.task_name, "skill_cleanup");
  EXPECT_EQ(failed.details, "Failed to get project IDs: no such table: projects");
  EXPECT_EQ(failed.errors, 1u);
  EXPECT_EQ(failed.items_processed + failed.items_changed, 0u);
  // No error event either: events are tied to a project, and none was reached.
  EXPECT_TRUE(events.empty());
}

}  // namespace task_runner_test
}  // namespace ormelk::scheduler
