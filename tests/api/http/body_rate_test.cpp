#include "api/http/body_rate.hpp"

#include <gtest/gtest.h>

namespace ormelk::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BodyRateCheck, FallsBehindOnlyWhenTheAverageDropsBelowTheRateAfterTheGrace) {
  const BodyRate rule{seconds(10), 1000};
  const auto t0 = BodyRateCheck::Clock::time_point{} + seconds(100);
  struct Case {
    std::size_t bytes;
    BodyRateCheck::Clock::duration at;
    bool behind;
  };
  const Case cases[] = {
      {0, seconds(9), false},         // nothing yet, within the grace
      {0, seconds(10), true},         // nothing at the end of the grace
      {5000, seconds(10), true},      // 500 B/s average at the grace's end
      {12000, seconds(10), false},    // ahead of the rate
      {15000, seconds(14), false},    // 15 s of credit
      {15000, seconds(15), true},     // credit used up
      {1500000, seconds(15), false},  // a fast upload has plenty of credit
  };
  for (const auto& c : cases) {
    BodyRateCheck check(rule, t0);
    check.add(c.bytes);
    EXPECT_EQ(check.behind(t0 + c.at), c.behind) << c.bytes << " bytes at " << c.at.count();
  }
}

TEST(BodyRateCheck, ASlowSteadyUploadNeverFallsBehind) {
  // 15 kB/s for 200 kB, checked at every 100 ms step.
  BodyRateCheck check(BodyRate{seconds(10), 1024}, BodyRateCheck::Clock::time_point{});
  auto now = BodyRateCheck::Clock::time_point{};
  for (std::size_t sent = 0; sent < 200000; sent += 1500) {
    check.add(1500);
    now += milliseconds(100);
    ASSERT_FALSE(check.behind(now)) << sent;
  }
}

TEST(BodyRateCheck, AZeroRateNeverExpires) {
  BodyRateCheck check(BodyRate{seconds(1), 0}, BodyRateCheck::Clock::time_point{});
  EXPECT_FALSE(check.behind(BodyRateCheck::Clock::time_point{} + std::chrono::hours(24)));
}

}  // namespace
}  // namespace ormelk::api
