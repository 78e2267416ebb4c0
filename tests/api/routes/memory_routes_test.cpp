// The memory extraction and ranking routes in process: every layer of the
// router over a temporary database (or none), a fake `claude` found through
// a temporary HOME, and the AI events read from the channel the event stream
// subscribes to.
#include "api/routes/memory_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai_event_log.hpp"
#include "api/routes/sse.hpp"
#include "base/time.hpp"
#include "config/env_guard.hpp"
#include "db/test_db.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::api {
namespace memory_routes_test {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace ormelk::testing;

// Only memory extraction is on, so that no other AI feature adds its own events or runs of the
// tool to those the tests count.
const std::string kMemoriesOn =
    "[ai]\nprovider = \"claude_code\"\ntitle_generation = false\nmarker_detection = false\n"
    "memory_extraction = true\nskills_discovery = false\n";

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

class MemoryRoutes {
 public:
  explicit MemoryRoutes(bool with_db) {
    // HOME and PATH are replaced so that the search for claude looks in the temporary folder and
    // not in the home or PATH of the machine running the tests.
    env_.set("HOME", home_.path().string());
    env_.set("PATH", "");
    // Without a database the router works on an ephemeral store, while t_ still exists, so exec
    // and rows then look at a database the router does not use.
    AppState state{home_ / "config.toml",
                   std::nullopt,
                   runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                   ai_events_,
                   ormelk::testing::test_ai_queue(),
                   with_db ? store::SessionStore::db(t_.db)
                           : store::SessionStore::ephemeral(
                                 std::make_shared<ephemeral::EphemeralStore>(100, 1000))};
    router_ = std::make_unique<Router>(std::nullopt, HostNames{"127.0.0.1", "test"});
    const auto shared_state = std::make_shared<const AppState>(state);
    register_memory_routes(*router_, shared_state);
    config(kMemoriesOn);
    auto guard = db::lock_connection(*t_.db);
    auto& c = guard.connection();
    add_project(c, "p");
    add_project(c, "q");
    add_session(c, "s", "p", 30);
    add_conversation(c, "s", 30);
  }

  void config(const std::string& text) { write_file(home_ / "config.toml", text); }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& db_path() const { return t_.db->path; }

  template <class F>
  auto exec(F f) {
    auto guard = db::lock_connection(*t_.db);
    return f(guard.connection());
  }
  std::vector<std::string> rows(const std::string& sql) {
    return exec([&](SQLite::Database& c) { return db::test::column0(c, sql); });
  }

  // Drives the request to its end on rt_ and returns the response. A job that the route started
  // may still be running then, so tests wait for its events.
  Reply call(const std::string& method, const std::string& target,
             std::optional<std::string> body = std::nullopt) {
    HttpResponse response = ai_route_test::route_request(rt_, *router_, method, target, body);
    return {response.status, response.body,
            std::string(response.header("content-type").value_or(""))};
  }

  // The AI events sent so far as "name data" lines, waiting up to a minute
  // for at least `n`.
  std::vector<std::string> events(std::size_t n) { return events_.events(n); }

 private:
  // The order of these members matters: events_ is built from ai_events_ and must come after it,
  // and rt_ is last so that it is destroyed first, while the router, the channel and the database
  // still exist.
  TempDir home_;
  config::testing::EnvGuard env_;
  db::test::TempDatabase t_;
  AiEventChannel ai_events_ =
      runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity);
  ai_route_test::AiEventLog events_{ai_events_};
  std::unique_ptr<Router> router_;
  runtime::Runtime rt_{2};
};

std::string error(const std::string& text) { return json{{"error", text}}.dump(); }

TEST(MemoryExtractionRoute, RefusalsComeBeforeAnyJob) {
  MemoryRoutes h(true);
  const std::string not_active = error("AI feature 'MemoryExtraction' is not active");
  // The feature is checked before the session, so an unknown session with the feature off gives
  // 403, not 404. A feature that is on but has no provider also counts as not active, as does one
  // whose file names ephemeral storage although the router runs over a database. That storage line
  // goes in front of kMemoriesOn because in TOML a key after [ai] would belong to that table.
  struct Case {
    const char* name;
    std::string file;
    const char* session;
    unsigned status;
    std::string body;
  } cases[] = {
      {"feature off", "[ai]\nprovider = \"x\"\nmemory_extraction = false\n", "s", 403, not_active},
      {"off, unknown session", "[ai]\nprovider = \"x\"\nmemory_extraction = false\n", "nope", 403,
       not_active},
      {"no provider", "[ai]\nmemory_extraction = true\n", "s", 403, not_active},
      {"file names ephemeral", "storage = \"ephemeral\"\n" + kMemoriesOn, "s", 403, not_active},
      {"unknown session", kMemoriesOn, "nope", 404, error("Session not found")},
  };
  for (const auto& c : cases) {
    // The router is not rebuilt: each call goes by the file as it stands.
    h.config(c.file);
    const Reply r = h.call("POST", std::string("/api/ai/sessions/") + c.session + "/memories");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_TRUE(h.events(0).empty());

  MemoryRoutes none(false);
  const Reply r = none.call("POST", "/api/ai/sessions/s/memories");
  EXPECT_EQ(r.status, 501u);
  EXPECT_EQ(r.body, error("Not available in ephemeral mode"));
}

TEST(MemoryExtractionRoute, StartsTheJobAndReportsOnTheEventStream) {
  MemoryRoutes h(true);
  FakeClaude fake(h.home() / ".local/bin");
  // The memory without a confidence is stored and the one at 0.5 is dropped, which is why the
  // complete event counts 1.
  fake.reply(
      {{"stdout", R"([{"type":"fact","title":"Uses WAL","content":"The db runs in WAL mode."},)"
                  R"({"type":"fact","title":"Unsure","content":"x","confidence":0.5}])"}});
  const Reply r = h.call("POST", "/api/ai/sessions/s/memories");
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, R"({"message":"Memory extraction started. Listen to SSE for progress.",)"
                    R"("session_id":"s","status":"started"})");
  EXPECT_EQ(h.events(2),
            (std::vector<std::string>{
                R"(ai:memory:start {"type":"ai_memory_start","session_id":"s"})",
                R"(ai:memory:complete {"type":"ai_memory_complete","session_id":"s","count":1})"}));
  // No wait is needed here: the row is stored before the complete event is sent.
  EXPECT_EQ(h.rows("SELECT title FROM memories"), std::vector<std::string>{"Uses WAL"});

  // Extracted now: without force the session is skipped (count 0), with
  // force the run is made again (and finds its memory a duplicate). Each
  // run is awaited before the next starts: two runs at once send their
  // events in no fixed order.
  const std::string none =
      R"(ai:memory:complete {"type":"ai_memory_complete","session_id":"s","count":0})";
  h.call("POST", "/api/ai/sessions/s/memories");
  // The log holds the events since the start, so the new pair is at 2 and 3; the size is asserted
  // before they are read.
  const auto skipped = h.events(4);
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_EQ(skipped[2], R"(ai:memory:start {"type":"ai_memory_start","session_id":"s"})");
  EXPECT_EQ(skipped[3], none);
  h.call("POST", "/api/ai/sessions/s/memories", R"({"force":true,"other":[1,{"a":2}]})");
  const auto seen = h.events(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[4], skipped[2]);
  EXPECT_EQ(seen[5], none);
  // Two runs of the tool, each after its version probe; the skipped
  // request ran nothing.
  EXPECT_EQ(wait_for_calls(fake, 4).size(), 4u);
}

TEST(MemoryExtractionRoute, ToolMissingIsAnErrorEvent) {
  MemoryRoutes h(true);
  // The missing tool is noticed only by the job, so the request is still accepted and the failure
  // comes as the second event, after the start.
  EXPECT_EQ(h.call("POST", "/api/ai/sessions/s/memories").status, 202u);
  EXPECT_EQ(
      h.events(2)[1],
      R"(ai:memory:error {"type":"ai_memory_error","session_id":"s","error":"Claude Code CLI not installed"})");
}

std::string days_ago(int days) {
  // The extra hour keeps each age clear of a day boundary: days_ago(40) is 40 days and 1 hour,
  // which counts as 40 whole days for the next 23 hours, and days_ago(0) is an hour ago.
  return base::format_rfc3339(base::utc_now() - std::chrono::hours(24 * days) - 1h);
}

class RankingRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    h.exec([](SQLite::Database& c) {
      add_memory(c, {.project = "p",
                     .session = "s",
                     .title = "promote",
                     .confidence = 0.8,
                     .access_count = 10,
                     .extracted_at = days_ago(60),
                     .last_accessed_at = days_ago(0),
                     .validated = true});
      add_memory(c, {.project = "p",
                     .session = "s",
                     .title = "remove",
                     .confidence = 0.5,
                     .extracted_at = days_ago(40)});
      // Already removed: ranking passes it over, so two memories are evaluated, not three, but the
      // statistics count it.
      add_memory(c, {.project = "p",
                     .session = "s",
                     .title = "gone",
                     .state = "removed",
                     .confidence = 0.1,
                     .extracted_at = days_ago(400)});
    });
  }
  MemoryRoutes h{true};
};

TEST_F(RankingRoutes, RankAndStatistics) {
  // A batch of 0 evaluates nothing and leaves both memories new for the next call; the unknown
  // limit key is ignored.
  Reply r = h.call("POST", "/api/projects/p/rank-memories?batch_size=0&limit=3");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"demoted":0,"memories_evaluated":0,"project_id":"p","promoted":0,)"
                    R"("removed":0,"transitions":[],"unchanged":0})");

  // %2B is an encoded plus sign, so the value read is +25, which is accepted as 25. A bare + in a
  // query stands for a space and is refused in QueryAndProjectRefusals.
  r = h.call("POST", "/api/projects/p/rank-memories?batch_size=%2B25");
  EXPECT_EQ(r.status, 200u);
  const auto id = h.rows("SELECT id FROM memories WHERE title = 'remove'")[0];
  const auto promoted = h.rows("SELECT id FROM memories WHERE title = 'promote'")[0];
  // The reason rounds the score to two places (0.2638888888888889 becomes 0.26) while score keeps
  // the full double. At 0.26 the unused memory falls under 0.30 and is removed; at 0.95 the other
  // passes 0.70 and becomes high.
  EXPECT_EQ(
      r.body,
      R"({"demoted":0,"memories_evaluated":2,"project_id":"p","promoted":1,"removed":1,)"
      R"("transitions":[{"from_state":"new","memory_id":)" +
          id +
          R"(,"reason":"Score 0.26 < 0.30 after 40 days with 0 accesses","score":0.2638888888888889,)"
          R"("to_state":"removed"},{"from_state":"new","memory_id":)" +
          promoted +
          R"(,"reason":"Score 0.95 >= 0.70 with 10 accesses","score":0.9500000000000001,)"
          R"("to_state":"high"}],"unchanged":0})");
  EXPECT_EQ(r.content_type, "application/json");

  // The average leaves removed memories out: only promote remains, at 0.8. With all three it would
  // be (0.8 + 0.5 + 0.1) / 3, about 0.47. The removed count of 2 is remove and gone.
  r = h.call("GET", "/api/projects/p/ranking-stats");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"avg_confidence":0.8,"project_id":"p","state_counts":{"high":1,"removed":2}})");
  r = h.call("GET", "/api/projects/q/ranking-stats");
  EXPECT_EQ(r.body, R"({"avg_confidence":0.0,"project_id":"q","state_counts":{}})");
  EXPECT_TRUE(h.events(0).empty());
}

// Another process renames the memories table: the statistics answer 500 with
// the database's text, also the first time, when the writer's statement was
// prepared over the schema it still held and fails only at its first step.
TEST_F(RankingRoutes, StatisticsOverARenamedTableAnswer500) {
  // This first call makes the server prepare its statement, which the rename then leaves out of
  // date.
  ASSERT_EQ(h.call("GET", "/api/projects/p/ranking-stats").status, 200u);
  {
    SQLite::Database other(h.db_path().string(), SQLite::OPEN_READWRITE);
    other.exec("ALTER TABLE memories RENAME TO gone");
  }
  for (const char* call : {"first", "second"}) {
    SCOPED_TRACE(call);
    const Reply r = h.call("GET", "/api/projects/p/ranking-stats");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, error("Failed to get counts: no such table: memories"));
    EXPECT_EQ(r.content_type, "application/json");
  }
}

TEST_F(RankingRoutes, QueryAndProjectRefusals) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. The bare +
  // decodes to a space, and a key given twice is refused rather than one value chosen.
  for (const char* query : {"batch_size=+25", "batch_size=-1", "batch_size=abc", "batch_size=",
                            "batch_size=18446744073709551616", "batch_size=1&batch_size=2"}) {
    const Reply r = h.call("POST", std::string("/api/projects/p/rank-memories?") + query);
    EXPECT_EQ(r.status, 400u) << query;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
    EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u) << query;
  }
  EXPECT_EQ(h.rows("SELECT state FROM memories WHERE title = 'remove'")[0], "new");

  for (const auto& [method, path] : {std::pair{"POST", "/api/projects/zzz/rank-memories"},
                                     std::pair{"GET", "/api/projects/zzz/ranking-stats"}}) {
    const Reply r = h.call(method, path);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, error("Project not found"));
  }
}

TEST(RankingRoutesWithoutDatabase, FixedBodies) {
  // Without a database the project name is not checked, but the query is still parsed, so
  // batch_size=abc is refused here too. The statistics use by_state where the database answer has
  // state_counts.
  MemoryRoutes h(false);
  Reply r = h.call("POST", "/api/projects/anything/rank-memories?batch_size=7");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"demoted":0,"promoted":0,"removed":0})");
  EXPECT_EQ(h.call("POST", "/api/projects/anything/rank-memories?batch_size=abc").status, 400u);
  r = h.call("GET", "/api/projects/anything/ranking-stats");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"avg_confidence":0.0,"by_state":{},"last_ranked_at":null,)"
                    R"("project_id":"anything","total_memories":0})");
}

}  // namespace memory_routes_test
}  // namespace ormelk::api
