#include "base/log_line.hpp"

#include <fmt/format.h>

#include <ctime>

namespace ormelk::base {
namespace {

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

struct LevelStyle {
  const char* name;  // right-aligned in five columns
  const char* colour;
};

const LevelStyle& style_of(LogLevel level) {
  static const LevelStyle styles[] = {
      {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"},
      {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"},
  };
  return styles[static_cast<int>(level)];
}

void append_timestamp(std::string& out, std::optional<LogTime> time) {
  if (!time) {
    out.append(kLogClockPlaceholder);
    return;
  }
  const auto day = std::chrono::floor<std::chrono::days>(*time);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss tod{*time - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                 tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

}  // namespace

std::optional<LogTime> log_clock_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return LogTime(std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000));
}

std::string format_log_line(std::optional<LogTime> time, LogLevel level, std::string_view target,
                            std::string_view message, bool colour) {
  const LevelStyle& style = style_of(level);
  std::string out;
  out.reserve(48 + target.size() + message.size() + (colour ? 24 : 0));
  if (colour) out += kDim;
  append_timestamp(out, time);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += style.colour;
  out += style.name;
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  out.append(target);
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out.append(message);
  out += '\n';
  return out;
}

}  // namespace ormelk::base
