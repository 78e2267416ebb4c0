// What one project's maintenance job reports to the task runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "model/events.hpp"

namespace ormelk::scheduler {

// A job's result, already in the runner's terms: the counts it adds to the
// run's totals, its INFO line when one is due, and its completion event.
struct ProjectReport {
  std::uint64_t processed = 0;
  std::uint64_t changed = 0;
  std::uint64_t failed = 0;  // items that failed inside a job that finished
  std::optional<std::string> info;
  model::AppEvent completion;
};

// The report, or the job's error text.
using JobOutcome = std::variant<ProjectReport, std::string>;

}  // namespace ormelk::scheduler
