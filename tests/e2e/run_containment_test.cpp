// The service says once, at its start, what its runs of the AI tool get:
// namespaces, or plain reapers and why.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RunContainment, TheServiceSaysOnceWhatItsRunsGet) {
  struct Case {
    const char* name;
    bool fallback;
  } cases[] = {{"as the kernel allows", false}, {"plain reapers forced", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ormelk::testing::TempDir home;
    const int port = ormelk::testing::free_port();
    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"DOVRA_LOG", ""},
                                              {"DOVRA_SERVER_HOST", ""},
                                              {"DOVRA_SERVER_PORT", ""},
                                              {"DOVRA_SERVER_API_KEY", ""},
                                              {"DOVRA_DATA_DIR", ""},
                                              {"NO_COLOR", "1"}};
    if (c.fallback) env["ORMELK_TEST_CHILD_FALLBACK"] = "1";
    ormelk::testing::ChildProcess service({ORMELK_BINARY, "--port", std::to_string(port)}, env);
    ASSERT_TRUE(service.wait_for_stderr("Starting API server on 127.0.0.1:" + std::to_string(port)))
        << service.err();
    const std::string err = service.err();
    const std::string contained =
        "INFO ormelk::platform::child_groups: Runs of outside programs are contained";
    const std::string plain =
        "INFO ormelk::platform::child_groups: Runs of outside programs are not contained in "
        "namespaces, each has a plain reaper: ";
    if (c.fallback) {
      EXPECT_EQ(count_of(err, plain + "ORMELK_TEST_CHILD_FALLBACK is set"), 1u) << err;
      EXPECT_EQ(count_of(err, contained), 0u) << err;
    } else {
      // Either namespaces, or plain reapers because the kernel refuses them.
      EXPECT_EQ(count_of(err, contained) + count_of(err, plain + "the kernel refuses"), 1u) << err;
    }
    // Once it serves, its shutdown signals are caught.
    ASSERT_TRUE(ormelk::testing::wait_for_http(port)) << service.err();
    service.signal(SIGINT);
    auto status = service.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << service.err();
  }
}

}  // namespace
