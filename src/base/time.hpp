// RFC 3339 time texts. The service writes UTC with the offset "+00:00" (never
// "Z") and reads any offset back to a UTC time point.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ormelk::base {

// A UTC time point with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Digits of the fraction of a second written by format_rfc3339.
enum class TimePrecision {
  Seconds,  // none
  Millis,   // 3
  Micros,   // 6
  Nanos,    // 9
  Auto,     // the fewest of 0, 3, 6, 9 that hold the fraction exactly
};

UtcTime utc_now();

// "YYYY-MM-DDTHH:MM:SS[.f]+00:00". Fixed precisions truncate the fraction.
std::string format_rfc3339(UtcTime time, TimePrecision precision = TimePrecision::Auto);

// The current UTC time in the service's form (Auto precision).
std::string now_rfc3339();

// A parsed RFC 3339 date-time: the instant in UTC and the offset the text
// was written with.
struct ParsedTime {
  UtcTime utc;
  std::chrono::minutes offset{0};
};

// Reads "YYYY-MM-DD(T|t| )HH:MM:SS[.digits](Z|z|+HH:MM|-HH:MM)". Refuses any
// other form, impossible dates and times, and instants outside the range of
// UtcTime. Fraction digits beyond nanoseconds are dropped; a leap second
// (second 60) reads as the first second of the next minute.
std::optional<ParsedTime> parse_rfc3339(std::string_view text);

}  // namespace ormelk::base
