// Waiting for one maintenance job for at most a time-out without ever
// cancelling it: a job still running when the time-out passes is left to
// run to its end on its own (what it writes stays; its result is dropped).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <variant>

#include "scheduler/task_runner_types.hpp"

namespace ormelk::scheduler {

// The job ended by an exception; `description` says so in one line.
struct JobAbnormalEnd {
  std::string description;
};
struct JobTimedOut {};

using WaitedJob = std::variant<JobOutcome, JobAbnormalEnd, JobTimedOut>;

// Starts `job` as a task of its own on the caller's executor and waits for
// its outcome until `limit` has passed since the start. An outcome that is
// there when the deadline fires wins.
boost::asio::awaitable<WaitedJob> wait_for_job(boost::asio::awaitable<JobOutcome> job,
                                               std::chrono::milliseconds limit);

// "job failed: {what}" for the exception in `error`.
std::string describe_abnormal_end(std::exception_ptr error);

}  // namespace ormelk::scheduler
