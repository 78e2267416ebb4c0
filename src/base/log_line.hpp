// Layout of one log line:
//   "2024-05-06T07:08:09.123456Z  INFO ormelk::watcher: message\n"
// With colours: the timestamp dim, the level in its colour, the target and
// its ":" dim. Without colours the line holds no escape sequence.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_level.hpp"

namespace ormelk::base {

using LogTime = std::chrono::sys_time<std::chrono::microseconds>;

// Shown in place of the timestamp when the clock cannot be read.
inline constexpr std::string_view kLogClockPlaceholder = "<clock unavailable>";

// The current UTC time, or nullopt when the clock cannot be read.
std::optional<LogTime> log_clock_now();

// One complete line, ending in a line feed. `message` is written as given.
std::string format_log_line(std::optional<LogTime> time, LogLevel level, std::string_view target,
                            std::string_view message, bool colour);

}  // namespace ormelk::base
