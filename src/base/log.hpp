// Process-wide logging. Every line goes to standard error through one logger;
// each line has a level and a target (module path under "ormelk"). The filter
// (default directives, DOVRA_LOG override) is set up by init_logging().
//
// Use: ormelk::base::log_info("ormelk::watcher", "File watcher stopped");
//      ormelk::base::log_warn("ormelk::watcher", "Failed to read {}: {}", path, err);
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ormelk::base {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// True when a line of `level` for `target` passes the current filter.
bool log_enabled(LogLevel level, std::string_view target);
// Writes one already formatted line (no filter check).
void log_write(LogLevel level, std::string_view target, std::string_view message);
// Escapes control characters other than TAB so interpolated text cannot forge
// lines or send terminal escapes.
std::string escape_control(std::string_view text);

namespace detail {
template <class T>
decltype(auto) log_arg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return escape_control(std::string_view(value));
  } else {
    return (value);
  }
}
}  // namespace detail

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
            const Args&... args) {
  if (!log_enabled(level, target)) return;
  log_write(
      level, target,
      fmt::vformat(fmt::string_view(format), fmt::make_format_args(detail::log_arg(args)...)));
}

template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> f, const Args&... a) {
  log_at(LogLevel::Trace, target, f, a...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, const Args&... a) {
  log_at(LogLevel::Debug, target, f, a...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, const Args&... a) {
  log_at(LogLevel::Info, target, f, a...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, const Args&... a) {
  log_at(LogLevel::Warn, target, f, a...);
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, const Args&... a) {
  log_at(LogLevel::Error, target, f, a...);
}

}  // namespace ormelk::base
