// One run of one maintenance task over every project of the database.
//
// The run lists the project ids, then handles the projects one after the
// other: start event, the kind's job under its time-out (never cancelled,
// see job_wait.hpp), a log line and the completion or error event, the
// totals, one yield. A project that fails never stops the run; the run
// itself never fails. Log lines go to the kind's own target
// ("ormelk::scheduler::tasks::<name>").
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "db/database.hpp"
#include "model/events.hpp"
#include "scheduler/task_kind.hpp"
#include "scheduler/task_runner_types.hpp"

namespace ormelk::scheduler {

// The outcome of one run, as the task loop logs it.
struct TaskResult {
  std::string task_name;
  std::string details;  // the kind's summary, or "Failed to get project IDs: {}"
  std::uint64_t items_processed = 0;
  std::uint64_t items_changed = 0;
  std::uint64_t errors = 0;  // failed projects plus items failed inside finished jobs
};

// The job of one project; it gets its own database reference and id.
using ProjectJob = std::function<boost::asio::awaitable<JobOutcome>(std::shared_ptr<db::Database>,
                                                                    std::string project_id)>;

// Everything a run of one kind needs: the kind (its name, texts and
// events), its job with the settings bound in, and the time-out per project.
struct TaskSpec {
  ScheduledTaskKind kind = ScheduledTaskKind::Ranking;
  ProjectJob job;
  std::chrono::milliseconds timeout{0};
};

// The kind's real job with its settings from `config` and its time-out
// (ranking 60 s, the clean-ups 120 s, embedding refresh 300 s).
TaskSpec task_spec(ScheduledTaskKind kind, const config::Config& config);

// One run as `spec` says.
boost::asio::awaitable<TaskResult> run_task(TaskSpec spec, std::shared_ptr<db::Database> db,
                                            model::AppEventSender app_events);

// One run of `kind` with its settings from `config`.
boost::asio::awaitable<TaskResult> run_scheduled_task(ScheduledTaskKind kind, config::Config config,
                                                      std::shared_ptr<db::Database> db,
                                                      model::AppEventSender app_events);

}  // namespace ormelk::scheduler
