// Process-wide logging. Every line goes to standard error through one logger;
// each line has a level and a target (module path under "ormelk").
//
// Use: ormelk::base::log_info("ormelk::watcher", "File watcher stopped");
//      ormelk::base::log_warn("ormelk::watcher", "Failed to read {}: {}", path, err);
//
// Interpolated texts (anything convertible to std::string_view, and single
// chars) and std::filesystem::path values are written with control characters other
// than TAB escaped and invalid UTF-8 replaced, so a file name can neither
// forge a line nor send terminal escapes. Paths are shown as text, unquoted.
//
// Before init_logging(), lines of level info and above are written to
// standard error at once (no colours). After it, the filter of the
// installed logger decides and lines go through its writer thread. After the
// LogGuard is released, lines are discarded.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/log_level.hpp"

namespace ormelk::base {

// Owns the installed logger's writer. Releasing it (destructor or release())
// drains the writer: every line logged before is written, within about a
// second; a writer stuck on a blocked standard error is left behind.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard() { release(); }

  // Drains and stops the writer; later calls do nothing.
  void release() noexcept;

 private:
  friend LogGuard init_logging(bool verbose);
  bool active_ = false;
};

// Installs the process-wide logger: the filter from DOVRA_LOG or the
// defaults ("ormelk=info", or debug when `verbose`, plus the HTTP request
// trace at debug), colours unless NO_COLOR is non-empty, one writer thread on
// standard error. Runs once per process; a second call throws
// std::logic_error, a writer thread that cannot start std::runtime_error.
LogGuard init_logging(bool verbose);

// True when a line of `level` for `target` passes the current filter.
bool log_enabled(LogLevel level, std::string_view target);
// Writes one line whose message is already formatted (no filter check).
void log_write(LogLevel level, std::string_view target, std::string_view message);
// Escapes control characters other than TAB ("\x1b", "\u{9b}") and replaces
// invalid UTF-8 with U+FFFD.
std::string escape_control(std::string_view text);

namespace detail {

template <class T>
inline constexpr bool is_path_arg = std::is_same_v<std::remove_cvref_t<T>, std::filesystem::path>;
template <class T>
inline constexpr bool is_char_arg = std::is_same_v<std::remove_cvref_t<T>, char>;
template <class T>
inline constexpr bool is_text_arg = std::is_convertible_v<const T&, std::string_view>;

// The type that is actually formatted for an argument of type T.
template <class T>
using log_arg_t =
    std::conditional_t<is_path_arg<T> || is_char_arg<T> || is_text_arg<T>, std::string, T>;

std::string escape_path(const std::filesystem::path& path);

template <class T>
decltype(auto) log_arg(const T& value) {
  if constexpr (is_path_arg<T>) {
    return escape_path(value);
  } else if constexpr (is_char_arg<T>) {
    return escape_control(std::string_view(&value, 1));
  } else if constexpr (std::is_pointer_v<T> && is_text_arg<T>) {
    return value == nullptr ? std::string("(null)") : escape_control(std::string_view(value));
  } else if constexpr (is_text_arg<T>) {
    return escape_control(std::string_view(value));
  } else {
    return (value);
  }
}

}  // namespace detail

template <class... Args>
void log_at(LogLevel level, std::string_view target,
            fmt::format_string<detail::log_arg_t<Args>...> format, const Args&... args) {
  if (!log_enabled(level, target)) return;
  log_write(
      level, target,
      fmt::vformat(fmt::string_view(format), fmt::make_format_args(detail::log_arg(args)...)));
}

template <class... Args>
void log_trace(std::string_view target, fmt::format_string<detail::log_arg_t<Args>...> f,
               const Args&... a) {
  log_at(LogLevel::Trace, target, f, a...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<detail::log_arg_t<Args>...> f,
               const Args&... a) {
  log_at(LogLevel::Debug, target, f, a...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<detail::log_arg_t<Args>...> f,
              const Args&... a) {
  log_at(LogLevel::Info, target, f, a...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<detail::log_arg_t<Args>...> f,
              const Args&... a) {
  log_at(LogLevel::Warn, target, f, a...);
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<detail::log_arg_t<Args>...> f,
               const Args&... a) {
  log_at(LogLevel::Error, target, f, a...);
}

}  // namespace ormelk::base
