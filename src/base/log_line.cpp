/*
 * Builds the text of one log line and reads the clock for its timestamp. A clock failure travels
 * as an empty optional from `log_clock_now` through `format_log_line` to `append_timestamp`, which
 * writes the placeholder, so the message itself is still formatted.
 */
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
  // Indexed by the numeric value of `LogLevel` without a range check, so the rows must keep the
  // enum's order and a new level needs a row here.
  static const LevelStyle styles[] = {
      {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"},
      {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"},
  };
  return styles[static_cast<int>(level)];
}

// `value` in exactly `width` decimal digits, zero-padded, at `at`.
void put_digits(char* at, unsigned long value, int width) {
  // Fills from the right; digits beyond `width` are lost (1234 in two columns gives "34"), so
  // callers must pass values that fit.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Written digit by digit: every log line carries one, and the request trace
// writes two lines a request.
void append_timestamp(std::string& out, std::optional<LogTime> time) {
  if (!time) {
    out.append(kLogClockPlaceholder);
    return;
  }
  // `floor` rounds towards the past, so the time of day is never negative: one microsecond before
  // 1970 becomes 1969-12-31 at 23:59:59.999999.
  const auto day = std::chrono::floor<std::chrono::days>(*time);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss tod{*time - day};
  const int year = int(ymd.year());
  // The fixed template below has room for exactly four year digits; other years go through fmt,
  // which can widen the field.
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                   unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                   tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
    return;
  }
  // The offsets below point at the zeros of this template, and its separators stay as they are.
  char text[] = "0000-00-00T00:00:00.000000Z";
  put_digits(text, static_cast<unsigned long>(year), 4);
  put_digits(text + 5, unsigned(ymd.month()), 2);
  put_digits(text + 8, unsigned(ymd.day()), 2);
  put_digits(text + 11, static_cast<unsigned long>(tod.hours().count()), 2);
  put_digits(text + 14, static_cast<unsigned long>(tod.minutes().count()), 2);
  put_digits(text + 17, static_cast<unsigned long>(tod.seconds().count()), 2);
  put_digits(text + 20, static_cast<unsigned long>(tod.subseconds().count()), 6);
  // Leaves out the terminating NUL.
  out.append(text, sizeof text - 1);
}

}  // namespace

std::optional<LogTime> log_clock_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  // Integer division drops the rest of a microsecond: 123456789 ns gives 123456.
  return LogTime(std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000));
}

std::string format_log_line(std::optional<LogTime> time, LogLevel level, std::string_view target,
                            std::string_view message, bool colour) {
  const LevelStyle& style = style_of(level);
  std::string out;
  // The usual fixed text takes 37 bytes and the colour codes 25, so one allocation is normally
  // enough.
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
