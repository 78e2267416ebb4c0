// The scheduler of the built service: which tasks start with the default
// configuration and with AI on, the checkpoint and the first ranking at
// start, the clean-up's events on the event stream, and SIGINT while the
// loops run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "db/database.hpp"
#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"
#include "support/memory_fixture.hpp"
#include "support/model_cache.hpp"

namespace scheduler_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ormelk::testing::HttpConnection;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;

// The scheduler lines of `log`, in order, from their message on.
std::vector<std::string> scheduler_lines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; (at = log.find("Scheduler: ", at)) != std::string::npos;) {
    const auto end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end;
  }
  return lines;
}

std::string days_ago(int days) {
  return ormelk::base::format_rfc3339(ormelk::base::utc_now() - std::chrono::hours(24 * days) - 1h);
}

// Project p1 with a memory that ranking removes and two copies of one
// memory for the duplicate clean-up, in the database the service will open.
void seed(const fs::path& db_file) {
  auto db = ormelk::db::open_database(db_file);
  auto guard = ormelk::db::lock_connection(*db);
  auto& c = guard.connection();
  ormelk::testing::add_project(c, "p1");
  ormelk::testing::add_session(c, "s1", "p1");
  ormelk::testing::add_memory(c, {.project = "p1",
                                  .session = "s1",
                                  .title = "stale",
                                  .confidence = 0.5,
                                  .extracted_at = days_ago(40)});
  for (int day : {2, 1}) {
    ormelk::testing::add_memory(c, {.project = "p1",
                                    .session = "s1",
                                    .title = "Same words here",
                                    .content = "identical content",
                                    .confidence = 0.9,
                                    .extracted_at = days_ago(day)});
  }
}

TEST(SchedulerE2e, DefaultConfigurationSkipsEveryTaskAndCheckpoints) {
  ServiceUnderTest svc(ServiceConfig{"db", {}, ""});
  ASSERT_TRUE(svc.start({}, {"-v"})) << svc.log();
  ASSERT_TRUE(svc.process().wait_for_stderr("WAL checkpoint completed")) << svc.log();
  // The checkpoint runs beside the start of the tasks.
  ASSERT_TRUE(svc.process().wait_for_stderr("Scheduler: task 'skill_cleanup' skipped"))
      << svc.log();
  const std::string skipped = "skipped (MemoryExtraction not active)";
  EXPECT_EQ(
      scheduler_lines(svc.log()),
      (std::vector<std::string>{
          "Scheduler: task 'ranking' " + skipped, "Scheduler: task 'duplicate_cleanup' " + skipped,
          "Scheduler: task 'embedding_refresh' " + skipped,
          "Scheduler: task 'skill_cleanup' skipped (SkillsDiscovery not active)"}));
  EXPECT_EQ(svc.interrupt(), 0);
}

TEST(SchedulerE2e, ActiveTasksRunAndReportOnTheEventStream) {
  ServiceUnderTest svc(ServiceConfig{
      "db",
      {},
      "[ai]\nprovider = \"claude_code\"\nmemory_extraction = true\nskills_discovery = true\n"});
  seed(svc.home() / "data" / "dovra.db");
  ASSERT_TRUE(svc.start({{"HF_ENDPOINT", ormelk::testing::dead_hub()}}, {"-v"})) << svc.log();
  HttpConnection events(svc.port(), 60s);
  events.send_request("GET", "/api/events");
  ASSERT_TRUE(events.read_until("event: heartbeat"));

  // Ranking runs at start, before anything can listen.
  ASSERT_TRUE(svc.process().wait_for_stderr("Ranked project p1: 3 evaluated")) << svc.log();
  // The ranking loop may log its first run before the later kinds' lines.
  ASSERT_TRUE(svc.process().wait_for_stderr("Scheduler: starting task 'skill_cleanup'"))
      << svc.log();
  std::vector<std::string> starting;
  for (const auto& line : scheduler_lines(svc.log())) {
    if (line.starts_with("Scheduler: starting")) starting.push_back(line);
  }
  EXPECT_EQ(starting, (std::vector<std::string>{
                          "Scheduler: starting task 'ranking' (every 6 hours)",
                          "Scheduler: starting task 'duplicate_cleanup' (every 24 hours)",
                          "Scheduler: starting task 'embedding_refresh' (every 12 hours)",
                          "Scheduler: starting task 'skill_cleanup' (every 24 hours)"}));
  EXPECT_NE(svc.log().find("Scheduler: running task 'ranking'"), std::string::npos);

  // The duplicate clean-up follows 10 seconds later.
  const std::string complete =
      "event: scheduler:complete\ndata: {\"type\":\"scheduler_task_complete\",\"task_name\":"
      "\"duplicate_cleanup\",\"project_id\":\"p1\",\"detail\":\"2 scanned, 1 duplicates "
      "removed\"}";
  ASSERT_TRUE(events.read_until(complete)) << events.received() << svc.log();
  const std::string& seen = events.received();
  EXPECT_LT(seen.find("event: scheduler:start\ndata: {\"type\":\"scheduler_task_start\","
                      "\"task_name\":\"duplicate_cleanup\",\"project_id\":\"p1\"}"),
            seen.find(complete));
  ASSERT_TRUE(svc.process().wait_for_stderr(
      "Scheduler: task 'duplicate_cleanup' completed: 2 memories scanned, 1 duplicates removed"))
      << svc.log();

  // The loops do not hold the process.
  EXPECT_EQ(svc.interrupt(), 0) << svc.log();
}

}  // namespace scheduler_e2e
