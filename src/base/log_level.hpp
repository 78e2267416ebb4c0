// Severity of a log line, least severe first.
#pragma once

namespace ormelk::base {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

}  // namespace ormelk::base
