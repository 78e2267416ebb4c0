// AI jobs started from a route that fail: the error event, and a warning in
// the log that names the session and how the tool ended.
#include <gtest/gtest.h>

#include <csignal>

#include "ai_route_harness.hpp"
#include "support/stderr_tap.hpp"

namespace ormelk::api::ai_route_testing {
namespace ai_job_failures_test {

// Drives the title, memories and skills routes in turn against a fake tool that dies from a
// signal, so each request is accepted first and its failure is seen later, in the event channel
// and on standard error.
const std::string kAllOn =
    "[ai]\nprovider = \"claude_code\"\ntitle_generation = true\nmarker_detection = true\n"
    "memory_extraction = true\nskills_discovery = true\n";

TEST(RouteJobFailures, AreLoggedWithHowTheToolEnded) {
  AiRouteHarness h;
  h.config(kAllOn);
  h.exec([](SQLite::Database& c) {
    ormelk::testing::add_session(c, "s", "p", 30);
    ormelk::testing::add_conversation(c, "s", 30);
  });
  ormelk::testing::FakeClaude fake(h.home() / ".local/bin");
  fake.reply({{"signal", SIGKILL}});
  const std::string killed = "CLI failed: killed by signal 9 (SIGKILL)";
  struct Case {
    const char* route;
    std::string event;
    std::string line;
  } cases[] = {
      {"title", R"(ai:title:error {"type":"ai_title_error","session_id":"s","error":")" + killed,
       "Title generation failed for s: " + killed},
      {"memories",
       R"(ai:memory:error {"type":"ai_memory_error","session_id":"s","error":")" + killed,
       "Memory extraction failed for s: " + killed},
      {"skills", R"(ai:skill:error {"type":"ai_skill_error","session_id":"s","error":")" + killed,
       "Skill extraction failed for s: " + killed},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Made before the request, because the job runs on after the 202 and may log before the next
    // line here executes.
    ormelk::testing::StderrTap tap;
    EXPECT_EQ(h.call("POST", std::string("/api/ai/sessions/s/") + c.route).status, 202u);
    // events() returns all lines since the harness was built, and each job adds two, so the target
    // runs 2, 4, 6 and back() is the current case's last event.
    seen += 2;
    const auto events = h.events(seen);
    ASSERT_EQ(events.size(), seen);
    // The expected text stops right after the signal name, without the closing quote, so only the
    // start of the event is compared.
    EXPECT_TRUE(events.back().starts_with(c.event)) << events.back();
    EXPECT_TRUE(tap.wait_for(c.line)) << tap.text();
  }
}

}  // namespace ai_job_failures_test
}  // namespace ormelk::api::ai_route_testing
