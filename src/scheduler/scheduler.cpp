/*
 * Starts the periodic maintenance work and keeps it going. start_scheduler checks each task kind
 * against the configuration and spawns a separate loop for each one that may run, besides a loop
 * for WAL checkpoints. Each loop sleeps until a deadline, awaits one run, logs how it went and
 * advances the deadline by a fixed step. The loops have no exit of their own, and the intervals
 * and thresholds are checked only at the start.
 */
#include "scheduler/scheduler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "db/blocking.hpp"
#include "db/connection.hpp"
#include "db/maintenance_queries.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::scheduler {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "ormelk::scheduler";

// Longer periods are cut to this: a steady-clock deadline (nanoseconds in
// 64 bits) overflows a few centuries ahead, and interval_hours reaches
// 490,000 years.
constexpr std::chrono::milliseconds kLongestPeriod = std::chrono::hours(24 * 365 * 100);

// Whether an active kind's settings forbid its start (with the WARN line).
bool refused(const config::Config& config, ScheduledTaskKind kind) {
  const auto name = task_kind_name(kind);
  // A period of zero would never advance the deadline in run_task_loop, so the task would start
  // again as soon as it ended.
  if (interval_hours(config, kind) == 0) {
    base::log_warn(kTarget, "Scheduler: task '{}' skipped (interval_hours is 0)", name);
    return true;
  }
  // Kinds without a threshold give nothing here and pass. NaN needs its own test because `NaN <=
  // 0.0` is false.
  if (auto threshold = similarity_threshold(config, kind)) {
    if (std::isnan(*threshold) || *threshold <= 0.0) {
      base::log_warn(kTarget,
                     "Scheduler: task '{}' skipped (similarity_threshold {} is not above 0)", name,
                     *threshold);
      return true;
    }
  }
  return false;
}

// Errors outrank changes: a run with one error and five changed items is logged as a warning.
void log_outcome(const TaskResult& result) {
  if (result.errors > 0) {
    base::log_warn(kTarget, "Scheduler: task '{}' completed with {} errors: {}", result.task_name,
                   result.errors, result.details);
  } else if (result.items_changed > 0) {
    base::log_info(kTarget, "Scheduler: task '{}' completed: {}", result.task_name, result.details);
  } else {
    base::log_debug(kTarget, "Scheduler: task '{}' completed (no changes)", result.task_name);
  }
}

}  // namespace

// Returns once the loops are spawned, without waiting for a run. The checkpoint loop starts
// whichever features are active.
void start_scheduler(const config::Config& config, std::shared_ptr<db::Database> db,
                     model::AppEventSender app_events, asio::any_io_executor ex,
                     SchedulerTimings timings) {
  runtime::spawn_detached(ex, wal_checkpoint_loop(db, timings.checkpoint_period));
  for (const ScheduledTaskKind kind : kTaskKinds) {
    const auto name = task_kind_name(kind);
    const ai::AiFeature feature = parent_feature(kind);
    if (!ai::ai_feature_active(config, feature)) {
      base::log_info(kTarget, "Scheduler: task '{}' skipped ({} not active)", name,
                     ai::ai_feature_name(feature));
      continue;
    }
    if (refused(config, kind)) continue;
    const std::uint32_t hours = interval_hours(config, kind);
    base::log_info(kTarget, "Scheduler: starting task '{}' (every {} hours)", name, hours);
    TaskSpec spec = task_spec(kind, config);
    if (timings.job_timeout) spec.timeout = *timings.job_timeout;
    // Spreads the first runs out: with a step of 10 seconds, the kind at position 2 waits 20
    // seconds.
    const auto delay = timings.start_delay_step * task_position(kind);
    // `timings.hour` is the length that counts as one hour; at 3,600,000 ms, 24 hours give
    // 86,400,000 ms.
    const auto period = timings.hour * static_cast<std::int64_t>(hours);
    runtime::spawn_detached(ex, run_task_loop(std::move(spec), db, app_events, delay, period));
  }
}

// The parameters are taken by value because the coroutine frame must own them after
// start_scheduler has returned.
asio::awaitable<void> run_task_loop(TaskSpec spec, std::shared_ptr<db::Database> db,
                                    model::AppEventSender app_events,
                                    std::chrono::milliseconds initial_delay,
                                    std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, initial_delay);
  co_await timer.async_wait(asio::use_awaitable);
  // Set after the initial delay, so the first wait in the loop ends at once and the first run
  // follows.
  auto next = std::chrono::steady_clock::now();
  // The cut must come before the cast to clock ticks: 100 years are about 3.15e18 ns, below the
  // 64-bit limit of about 9.22e18.
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min(period, kLongestPeriod));
  const auto name = task_kind_name(spec.kind);
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    base::log_info(kTarget, "Scheduler: running task '{}'", name);
    auto run = run_task(spec, db, app_events);
    const TaskResult result = co_await std::move(run);
    log_outcome(result);
    // Counts from the planned time, not from the end of the run, so run time causes no drift. With
    // a period of one hour, a run from 0:00 to 0:10 is followed by one at 1:00. After a run that
    // lasts until 2:30, the deadlines of 1:00 and 2:00 have passed, and their runs follow without
    // a pause.
    next += step;
  }
}

// Has no initial delay, so the first checkpoint is due immediately.
asio::awaitable<void> wal_checkpoint_loop(std::shared_ptr<db::Database> db,
                                          std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    auto job = [](SQLite::Database& connection) -> std::optional<std::string> {
      try {
        db::passive_wal_checkpoint(connection);
        return std::nullopt;
      } catch (const SQLite::Exception& error) {
        return db::database_error(error).detail();
      }
    };
    std::optional<std::string> failure;
    // SQLite errors come back from the job as text; this catches what the database call itself
    // throws. Either way the failure is logged and the loop lives on, whereas an exception from
    // the timer wait above ends it.
    try {
      failure = co_await db::run_db_blocking(*db, std::move(job));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) {
      base::log_warn(kTarget, "WAL checkpoint failed: {}", *failure);
    } else {
      base::log_debug(kTarget, "WAL checkpoint completed");
    }
    next += period;
  }
}

}  // namespace ormelk::scheduler
