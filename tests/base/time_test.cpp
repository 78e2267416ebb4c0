/*
 * Checks the conversion between UTC time points and RFC 3339 text in both directions. `at` builds
 * the expected instants from calendar fields through std::chrono, independently of the formatter
 * and parser under test. Tables pin the written form at several precisions, the instants and
 * offsets read from valid texts, and the refusals; the last test feeds the formatter's output for
 * the current time back into the parser.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using ormelk::base::format_rfc3339;
using ormelk::base::parse_rfc3339;
using ormelk::base::TimePrecision;
using ormelk::base::UtcTime;

// sys_days turns the date into days since 1970 without validating it, so callers must pass real
// dates. Earlier dates give negative counts, and the clock fields are still added forwards:
// 1969-12-31 is day -1.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return UtcTime(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// Auto writes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 ns becomes .120,
// and 123456700 ns needs nine. A fixed precision drops the rest without rounding, so 123456789 ns
// in micros ends in 456, not 457.
TEST(Rfc3339, Format) {
  struct Case {
    UtcTime time;
    TimePrecision precision;
    std::string text;
  };
  // The 1969 row lies half a second before the epoch. Its second must be found by rounding down;
  // rounding towards zero would land on 1970-01-01T00:00:00.
  const Case cases[] = {
      {at(2025, 3, 4, 5, 6, 7), TimePrecision::Auto, "2025-03-04T05:06:07+00:00"},
      {at(2025, 3, 4, 5, 6, 7, 120000000), TimePrecision::Auto, "2025-03-04T05:06:07.120+00:00"},
      {at(2025, 3, 4, 5, 6, 7, 123456000), TimePrecision::Auto, "2025-03-04T05:06:07.123456+00:00"},
      {at(2025, 3, 4, 5, 6, 7, 123456700), TimePrecision::Auto,
       "2025-03-04T05:06:07.123456700+00:00"},
      {at(2025, 3, 4, 5, 6, 7, 1), TimePrecision::Auto, "2025-03-04T05:06:07.000000001+00:00"},
      {at(2025, 3, 4, 5, 6, 7, 123456789), TimePrecision::Seconds, "2025-03-04T05:06:07+00:00"},
      {at(2025, 3, 4, 5, 6, 7, 123456789), TimePrecision::Millis, "2025-03-04T05:06:07.123+00:00"},
      {at(2025, 3, 4, 5, 6, 7, 123456789), TimePrecision::Micros,
       "2025-03-04T05:06:07.123456+00:00"},
      {at(2025, 3, 4, 5, 6, 7), TimePrecision::Nanos, "2025-03-04T05:06:07.000000000+00:00"},
      {at(1970, 1, 1, 0, 0, 0), TimePrecision::Auto, "1970-01-01T00:00:00+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 500000000), TimePrecision::Auto,
       "1969-12-31T23:59:59.500+00:00"},
      {at(2024, 2, 29, 23, 59, 59), TimePrecision::Auto, "2024-02-29T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time, c.precision), c.text);
}

// utc is the written time minus the offset: 00:36:07-04:30 is 00:36:07 plus 4:30, so 05:06:07,
// with an offset of -270 minutes. Digits after the ninth are dropped, and second 60 carries over,
// here into 2017-01-01T00:00:00.
TEST(Rfc3339, ParseValid) {
  struct Case {
    std::string text;
    UtcTime utc;
    int offset_minutes;
  };
  const Case cases[] = {
      {"2025-03-04T05:06:07Z", at(2025, 3, 4, 5, 6, 7), 0},
      {"2025-03-04t05:06:07z", at(2025, 3, 4, 5, 6, 7), 0},
      {"2025-03-04 05:06:07+00:00", at(2025, 3, 4, 5, 6, 7), 0},
      {"2025-03-04T05:06:07-00:00", at(2025, 3, 4, 5, 6, 7), 0},
      {"2025-03-04T07:06:07+02:00", at(2025, 3, 4, 5, 6, 7), 120},
      {"2025-03-04T00:36:07-04:30", at(2025, 3, 4, 5, 6, 7), -270},
      {"2025-03-04T05:06:07.5Z", at(2025, 3, 4, 5, 6, 7, 500000000), 0},
      {"2025-03-04T05:06:07.123456789Z", at(2025, 3, 4, 5, 6, 7, 123456789), 0},
      {"2025-03-04T05:06:07.1234567891234Z", at(2025, 3, 4, 5, 6, 7, 123456789), 0},
      {"2025-01-01T00:30:00+01:00", at(2024, 12, 31, 23, 30, 0), 60},
      {"2024-02-29T12:00:00Z", at(2024, 2, 29, 12, 0, 0), 0},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0), 0},
      {"1969-12-31T23:59:59.5Z", at(1969, 12, 31, 23, 59, 59, 500000000), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->utc, c.utc);
    EXPECT_EQ(parsed->offset, minutes(c.offset_minutes));
  }
}

// Field widths, the offset and both ends of the text are strict. Days are checked against the
// month and year, and second 60 is the highest accepted, so 61 fails.
TEST(Rfc3339, ParseRefusesInvalidTexts) {
  const char* cases[] = {
      "",
      "2025-03-04",
      "2025-03-04T05:06:07",  // no offset
      "2025-03-04T05:06Z",    // no seconds
      "2025-03-04X05:06:07Z",
      "2025-3-04T05:06:07Z",
      "25-03-04T05:06:07Z",
      "2025-13-04T05:06:07Z",
      "2025-00-04T05:06:07Z",
      "2025-02-29T05:06:07Z",  // not a leap year
      "2025-04-31T05:06:07Z",
      "2025-03-00T05:06:07Z",
      "2025-03-04T24:00:00Z",
      "2025-03-04T05:60:07Z",
      "2025-03-04T05:06:61Z",
      "2025-03-04T05:06:07.Z",  // point without digits
      "2025-03-04T05:06:07+0200",
      "2025-03-04T05:06:07+02",
      "2025-03-04T05:06:07+24:00",
      "2025-03-04T05:06:07+02:60",
      "2025-03-04T05:06:07Z ",  // trailing text
      " 2025-03-04T05:06:07Z",
      "2025-03-04T05:06:07ZZ",
      "+2025-03-04T05:06:07Z",
      "2025-03-04T05:06:07UTC",
      "9999-12-31T23:59:59Z",  // outside the nanosecond range
      "1600-01-01T00:00:00Z",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

// Auto precision keeps the nanoseconds, so the instant survives the round trip exactly.
// now_rfc3339 reads the clock itself and leaves no value to compare with, so its form is checked
// instead.
TEST(Rfc3339, RoundTripsNowAndWrittenForms) {
  const auto now = ormelk::base::utc_now();
  const auto parsed = parse_rfc3339(format_rfc3339(now));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->utc, now);

  const std::string text = ormelk::base::now_rfc3339();
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  EXPECT_TRUE(parse_rfc3339(text).has_value()) << text;
}

}  // namespace
