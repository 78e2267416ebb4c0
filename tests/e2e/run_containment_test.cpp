// The service says once, at its start, what its runs of the AI tool get:
// namespaces, or plain reapers and why.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/http_core_service.hpp"

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RunContainment, TheServiceSaysOnceWhatItsRunsGet) {
  const std::string contained =
      "INFO ormelk::platform::child_groups: Runs of outside programs are contained";
  const std::string plain =
      "INFO ormelk::platform::child_groups: Runs of outside programs are not contained in "
      "namespaces, each has a plain reaper: ";
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "plain reapers forced" : "as the kernel allows");
    ormelk::testing::ServiceUnderTest service;
    std::map<std::string, std::string> env;
    if (fallback) env["ORMELK_TEST_CHILD_FALLBACK"] = "1";
    ASSERT_TRUE(service.start(env)) << service.log();
    const std::string log = service.log();
    if (fallback) {
      EXPECT_EQ(count_of(log, plain + "ORMELK_TEST_CHILD_FALLBACK is set"), 1u) << log;
      EXPECT_EQ(count_of(log, contained), 0u) << log;
    } else {
      // Either namespaces, or plain reapers because the kernel refuses them.
      EXPECT_EQ(count_of(log, contained) + count_of(log, plain + "the kernel refuses"), 1u) << log;
    }
    auto status = service.interrupt();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << service.log();
  }
}

}  // namespace
