// The periodic maintenance of a database-backed service: a WAL checkpoint
// loop and one loop per active task kind, started once and never stopped
// (they end with the runtime).
//
// A kind runs when its parent AI feature is active in the configuration
// held at start (provider set, its switch on, storage "db"); later changes
// of the file take effect at the next start. Log target "ormelk::scheduler".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "db/database.hpp"
#include "model/events.hpp"
#include "scheduler/task_runner.hpp"

namespace ormelk::scheduler {

// The durations of the schedule; tests shrink them.
struct SchedulerTimings {
  std::chrono::milliseconds start_delay_step = std::chrono::seconds(10);  // × the kind's position
  std::chrono::milliseconds hour = std::chrono::hours(1);                 // unit of interval_hours
  std::chrono::milliseconds checkpoint_period = std::chrono::seconds(300);
  // In place of each kind's own.
  std::optional<std::chrono::milliseconds> job_timeout = std::nullopt;
};

// Starts the checkpoint loop and, for each kind in order, its loop or one
// log line saying why not: INFO "Scheduler: task '{}' skipped ({} not
// active)", WARN for an interval_hours of 0 or a clean-up threshold that is
// NaN or not above 0 (at 0 or below every row after the oldest would go).
// Returns at once.
void start_scheduler(const config::Config& config, std::shared_ptr<db::Database> db,
                     model::AppEventSender app_events, boost::asio::any_io_executor ex,
                     SchedulerTimings timings = {});

// One kind's loop: sleeps `initial_delay`, then runs `spec` at once and
// every `period` after that start (late ticks follow back to back until the
// schedule is caught up; a run never overlaps the next), logging each run.
// Periods beyond a hundred years are cut to that. Never returns.
boost::asio::awaitable<void> run_task_loop(TaskSpec spec, std::shared_ptr<db::Database> db,
                                           model::AppEventSender app_events,
                                           std::chrono::milliseconds initial_delay,
                                           std::chrono::milliseconds period);

// A passive WAL checkpoint at once and every `period`; DEBUG "WAL checkpoint
// completed" or WARN "WAL checkpoint failed: {}". Never returns.
boost::asio::awaitable<void> wal_checkpoint_loop(std::shared_ptr<db::Database> db,
                                                 std::chrono::milliseconds period);

}  // namespace ormelk::scheduler
