/*
 * Converts between UTC time points and RFC 3339 text. Writing splits a time point into calendar
 * day, time of day and nanosecond fraction, then formats the parts. Parsing moves one cursor,
 * `pos`, from left to right through the digit and separator helpers, checks that the date and
 * clock time exist once the whole text has matched, and then combines the fields into one
 * nanosecond count. Text that fails any step comes back as nullopt.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace ormelk::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`; advances `pos`.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // Checked before the loop so its indexing stays in bounds. `pos` moves only after all `n` digits
  // were read, so a failure leaves it where it was.
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

UtcTime utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(UtcTime time, TimePrecision precision) {
  // Floor rounds toward the past, which keeps the time of day non-negative before 1970: one
  // nanosecond before the epoch becomes 1969-12-31 and 23:59:59.999999999.
  const auto day = std::chrono::floor<days>(time);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss tod{time - day};
  const auto frac = static_cast<std::int64_t>(tod.subseconds().count());

  int digits = 0;
  switch (precision) {
    case TimePrecision::Seconds:
      digits = 0;
      break;
    case TimePrecision::Millis:
      digits = 3;
      break;
    case TimePrecision::Micros:
      digits = 6;
      break;
    case TimePrecision::Nanos:
      digits = 9;
      break;
    case TimePrecision::Auto:
      // Coarsest form first: 500000000 ns needs 3 digits, 2000 ns needs 6, and 1500 ns needs 9
      // because 1500 % 1000 is 500.
      digits = frac == 0 ? 0 : frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
      break;
  }

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                                tod.minutes().count(), tod.seconds().count());
  if (digits > 0) {
    std::int64_t scaled = frac;
    // Each division drops one of the nine digits. With 1234567 ns and 3 digits, six divisions
    // leave 1, which the zero padding writes as ".001".
    for (int i = digits; i < 9; ++i) scaled /= 10;
    out += fmt::format(".{:0{}}", scaled, digits);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(utc_now()); }

std::optional<ParsedTime> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  const auto year = read_digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  const auto month = read_digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  const auto day = read_digits(s, pos, 2);
  if (!day || pos >= s.size()) return std::nullopt;
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
  ++pos;
  const auto hour = read_digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  const auto minute = read_digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  const auto second = read_digits(s, pos, 2);
  if (!second) return std::nullopt;

  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits after the ninth are still consumed but not added, so a long fraction cannot
      // overflow `frac_ns`.
      if (count < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied eight times to
    // 500000000.
    for (std::size_t i = count; i < 9; ++i) frac_ns *= 10;
  }

  int offset_minutes = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto off_h = read_digits(s, pos, 2);
    if (!off_h || !expect(s, pos, ':')) return std::nullopt;
    const auto off_m = read_digits(s, pos, 2);
    if (!off_m || *off_h > 23 || *off_m > 59) return std::nullopt;
    // The sign covers hours and minutes together, so "-05:30" gives -330.
    offset_minutes = sign * (*off_h * 60 + *off_m);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  // Whole seconds since the epoch in UTC; the nanosecond count must fit.
  const std::int64_t day_count = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to get from local time to UTC: 1970-01-01T01:00:00+01:00 is 3600 -
  // 3600 = 0.
  const std::int64_t secs =
      day_count * 86400 + *hour * 3600 + *minute * 60 + *second - std::int64_t{offset_minutes} * 60;
  std::int64_t ns = 0;
  // Four-digit years reach far beyond what 64-bit nanoseconds can hold, so both steps are checked.
  if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, frac_ns, &ns)) {
    return std::nullopt;
  }
  return ParsedTime{UtcTime(nanoseconds(ns)), std::chrono::minutes(offset_minutes)};
}

}  // namespace ormelk::base
