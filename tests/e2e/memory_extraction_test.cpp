// POST /api/ai/sessions/:id/memories against the built service: a fake
// `claude` answers with a canned reply, the generated model sits in the hub
// cache, and the outcome is read from the event stream, the log and the
// database file.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "base/time.hpp"
#include "support/fake_claude.hpp"
#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"
#include "support/memory_fixture.hpp"
#include "support/model_cache.hpp"

namespace memory_extraction_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ormelk::testing::FakeClaude;
using ormelk::testing::http_request;
using ormelk::testing::HttpConnection;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;

// Takes one memory extraction through the running service, from the POST to the stored rows and
// their vectors. The model and the fake `claude` are put in place before the start, while the
// database is seeded after it, because seeding opens an existing file. The test subscribes to the
// event stream before it posts, and takes the completion event as the sign that the memories can
// be read. Embeddings come later and are polled for separately.
const std::string kSession = "e17e0001-0000-4000-8000-000000000001";

// Five candidates: kept at 0.95, kept at the floor, below the floor, a near
// copy of a stored memory, and a type the table refuses.
const json kReply = json::array({
    {{"type", "decision"},
     {"title", "Ranking runs in the scheduler"},
     {"content", "Memory ranking moved out of the request path."},
     {"tags", {"ranking", "scheduler"}},
     {"confidence", 0.95}},
    {{"type", "fact"},
     {"title", "Port 19420 is the default"},
     {"content", "The service listens on 127.0.0.1:19420 unless configured."},
     {"confidence", 0.7}},
    {{"type", "task"}, {"title", "Maybe tidy logs"}, {"content", "Perhaps."}, {"confidence", 0.5}},
    {{"type", "fact"},
     {"title", "Database uses WAL journal mode always"},
     {"content", "The database file runs in WAL journal mode for concurrent readers."},
     {"confidence", 0.9}},
    {{"type", "bug"},
     {"title", "Flaky login test"},
     {"content", "The login test fails on slow machines."},
     {"confidence", 0.9}},
});

// One project with a 30-message session and one stored memory, written
// beside the running service.
void seed(const fs::path& db_file) {
  // Without OPEN_CREATE a missing file makes this throw, so the service must have created the
  // database first.
  SQLite::Database c(db_file, SQLite::OPEN_READWRITE);
  // Waits up to 5 seconds for a lock the service may hold, where SQLite would otherwise report
  // busy at once.
  c.setBusyTimeout(5000);
  ormelk::testing::add_project(c, "p1");
  ormelk::testing::add_session(c, kSession, "p1", 30);
  ormelk::testing::add_conversation(c, kSession, 30);
  // This row gets id 1, which the queries below rely on. Its content equals that of the fourth
  // candidate, and its title lacks only the last word, "always".
  ormelk::testing::add_memory(
      c, {"p1", kSession, "Database uses WAL journal mode",
          "The database file runs in WAL journal mode for concurrent readers."});
}

// Gives the first column of each row as text. Every call opens a new connection, so polling sees
// what the service has committed since.
std::vector<std::string> column(const fs::path& db_file, const std::string& sql) {
  SQLite::Database c(db_file, SQLite::OPEN_READONLY);
  c.setBusyTimeout(5000);
  SQLite::Statement q(c, sql);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

TEST(MemoryExtractionE2e, StoresConfidentNewMemoriesWithTheirEmbeddings) {
  ServiceUnderTest svc(ServiceConfig{
      "db",
      {},
      "[ai]\nprovider = \"claude_code\"\ntitle_generation = false\nmarker_detection = false\n"
      "memory_extraction = true\nskills_discovery = false\n"});
  ormelk::testing::download_tiny_model(svc.home());
  // A fatal assertion inside a helper only leaves the helper, so the test has to stop itself here.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  FakeClaude fake(svc.home() / ".local/bin");
  // The array is wrapped in a Markdown code fence, so the service has to unwrap it before parsing.
  fake.reply({{"stdout", "```json\n" + kReply.dump(2) + "\n```\n"}});
  ASSERT_TRUE(svc.start({{"PATH", "/usr/bin:/bin"}, {"HF_ENDPOINT", ormelk::testing::dead_hub()}}))
      << svc.log();
  const fs::path db_file = svc.home() / "data" / "dovra.db";
  seed(db_file);

  HttpConnection events(svc.port());
  events.send_request("GET", "/api/events");
  // The first heartbeat shows that the stream is open, so the POST cannot run ahead of the
  // subscription.
  ASSERT_TRUE(events.read_until("event: heartbeat"));
  auto posted = http_request(svc.port(), "POST", "/api/ai/sessions/" + kSession + "/memories");
  EXPECT_EQ(posted.status, 202u) << posted.body;
  EXPECT_EQ(posted.body, R"({"message":"Memory extraction started. Listen to SSE for )"
                         R"(progress.","session_id":")" +
                             kSession + R"(","status":"started"})");
  const std::string start =
      "event: ai:memory:start\ndata: {\"type\":\"ai_memory_start\","
      "\"session_id\":\"" +
      kSession + "\"}";
  // Of five candidates, 0.5 is below the floor, one copies the seeded memory and "bug" is refused,
  // which leaves 2.
  const std::string complete =
      "event: ai:memory:complete\ndata: {\"type\":\"ai_memory_complete\","
      "\"session_id\":\"" +
      kSession + "\",\"count\":2}";
  ASSERT_TRUE(events.read_until(complete)) << events.received() << svc.log();
  // If the start event were missing, its find would give npos, the largest value, and the
  // comparison would fail.
  EXPECT_LT(events.received().find(start), events.received().find(complete));

  // In SQL a NULL operand makes the whole joined text NULL, so this also shows that every column
  // is filled. The candidate without tags is stored with "[]".
  EXPECT_EQ(column(db_file,
                   "SELECT memory_type || '|' || title || '|' || tags || '|' || confidence || '|' "
                   "|| state FROM memories ORDER BY id"),
            (std::vector<std::string>{
                "fact|Database uses WAL journal mode|[]|0.8|new",
                R"(decision|Ranking runs in the scheduler|["ranking","scheduler"]|0.95|new)",
                "fact|Port 19420 is the default|[]|0.7|new"}));
  // Leaves out the seeded row, whose time the service did not write. A date such as 2025-01-02
  // fills positions 0 to 9, so the T stands at 10.
  for (const auto& at : column(db_file, "SELECT extracted_at FROM memories WHERE id > 1")) {
    EXPECT_TRUE(ormelk::base::parse_rfc3339(at).has_value()) << at;
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    EXPECT_EQ(at[10], 'T') << at;
  }
  // The count is that of the session's 30 messages, not of the 2 memories stored.
  EXPECT_EQ(column(db_file,
                   "SELECT (memories_extracted_at IS NOT NULL) || ' ' || memories_extracted_count "
                   "FROM sessions"),
            std::vector<std::string>{"1 30"});
  // Comes from the "bug" candidate; the failed insert costs that memory alone, and the run still
  // completes.
  ASSERT_TRUE(svc.process().wait_for_stderr("Failed to store memory: ")) << svc.log();
  const std::string log = svc.log();
  // Cuts out the whole log line around the message. If it is the first line, rfind gives npos and
  // adding 1 wraps to 0, the start of the log.
  const auto line_start = log.rfind('\n', log.find("Failed to store memory: ")) + 1;
  const std::string line = log.substr(line_start, log.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("ormelk::ai::memory"), std::string::npos) << line;

  // The embedding jobs are detached: they may finish after the event.
  const std::string sizes_sql =
      "SELECT memory_id || ':' || length(embedding) FROM memory_embeddings ORDER BY memory_id";
  // Up to 600 rounds of 50 ms, about 30 seconds, ending early once both rows exist.
  for (int i = 0; i < 600 && column(db_file, sizes_sql).size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // length() of a blob counts bytes. The seeded memory, id 1, was written straight to the table
  // and has no vector.
  EXPECT_EQ(column(db_file, sizes_sql), (std::vector<std::string>{"2:1536", "3:1536"}))
      << svc.log();
  EXPECT_TRUE(svc.process().wait_for_stderr("Embedding model loaded successfully")) << svc.log();
}

}  // namespace memory_extraction_e2e
