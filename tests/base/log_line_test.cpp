/*
 * Checks the exact bytes of a formatted log line for a given time, level, target and message, with
 * and without colour. Nearly all cases pass in a fixed time, so whole lines can be compared with
 * literals. Only the last test reads the real clock.
 */
#include "base/log_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono;
using ormelk::base::format_log_line;
using ormelk::base::LogLevel;
using ormelk::base::LogTime;

// The 12345 microseconds need a leading zero to fill six digits, so the stamp must end in
// .012345Z.
const LogTime kTime = LogTime(sys_days(year(2024) / 5 / 6)) + hours(7) + minutes(8) + seconds(9) +
                      microseconds(12345);

TEST(LogLine, PlainLayout) {
  struct Case {
    LogLevel level;
    std::string line;
  };
  // Level names are right-aligned to five characters, which puts two spaces before INFO and WARN.
  const Case cases[] = {
      {LogLevel::Trace, "2024-05-06T07:08:09.012345Z TRACE ormelk::api: hello world\n"},
      {LogLevel::Debug, "2024-05-06T07:08:09.012345Z DEBUG ormelk::api: hello world\n"},
      {LogLevel::Info, "2024-05-06T07:08:09.012345Z  INFO ormelk::api: hello world\n"},
      {LogLevel::Warn, "2024-05-06T07:08:09.012345Z  WARN ormelk::api: hello world\n"},
      {LogLevel::Error, "2024-05-06T07:08:09.012345Z ERROR ormelk::api: hello world\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(kTime, c.level, "ormelk::api", "hello world", false), c.line);
  }
}

TEST(LogLine, ColouredLayout) {
  struct Case {
    LogLevel level;
    std::string styled_level;
  };
  // The padding space lies inside the colour sequence, so " INFO" is styled as one five-character
  // unit.
  const Case cases[] = {
      {LogLevel::Trace, "\x1b[35mTRACE\x1b[0m"}, {LogLevel::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {LogLevel::Info, "\x1b[32m INFO\x1b[0m"},  {LogLevel::Warn, "\x1b[33m WARN\x1b[0m"},
      {LogLevel::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    // Stamp and target are dimmed separately, each with its own reset, and the colon belongs to
    // the target's part. The message carries no styling.
    EXPECT_EQ(format_log_line(kTime, c.level, "ormelk", "msg", true),
              "\x1b[2m2024-05-06T07:08:09.012345Z\x1b[0m " + c.styled_level +
                  " \x1b[2mormelk:\x1b[0m msg\n");
  }
}

TEST(LogLine, TimestampFieldsKeepTheirWidths) {
  struct Case {
    LogTime time;
    std::string stamp;
  };
  // Widths are minimums: year 812 becomes 0812, 7 microseconds become .000007, and year 10000
  // keeps all five digits.
  const Case cases[] = {
      {LogTime(sys_days(year(1970) / 1 / 1)), "1970-01-01T00:00:00.000000Z"},
      {LogTime(sys_days(year(1999) / 12 / 31)) + hours(23) + minutes(59) + seconds(59) +
           microseconds(999999),
       "1999-12-31T23:59:59.999999Z"},
      {LogTime(sys_days(year(2026) / 2 / 28)) + hours(10) + microseconds(7),
       "2026-02-28T10:00:00.000007Z"},
      {LogTime(sys_days(year(812) / 3 / 4)), "0812-03-04T00:00:00.000000Z"},
      {LogTime(sys_days(year(10000) / 1 / 1)), "10000-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.time, LogLevel::Info, "t", "m", false), c.stamp + "  INFO t: m\n");
  }
}

TEST(LogLine, ClockPlaceholder) {
  // Without a time the placeholder takes the stamp's place and the rest of the line keeps its
  // layout.
  EXPECT_EQ(format_log_line(std::nullopt, LogLevel::Info, "ormelk", "m", false),
            "<clock unavailable>  INFO ormelk: m\n");
}

TEST(LogLine, ClockReadsUtc) {
  const auto now = ormelk::base::log_clock_now();
  ASSERT_TRUE(now.has_value());
  // The current time has no fixed value to compare with, so the check is only that it lies after
  // the epoch.
  EXPECT_GT(now->time_since_epoch().count(), 0);
}

}  // namespace
