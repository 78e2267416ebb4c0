// The skill routes in process: every layer of the router over a temporary
// database (or none), a fake `claude` found through a temporary HOME, and
// the AI events read from the channel the event stream subscribes to.
#include "api/routes/skill_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai_event_log.hpp"
#include "api/routes/sse.hpp"
#include "config/env_guard.hpp"
#include "db/skill_queries.hpp"
#include "db/test_db.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::api {
namespace skill_routes_test {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace ormelk::testing;

// The other three AI features are off, so the tool calls and AI events the tests count come from
// skill extraction alone.
const std::string kSkillsOn =
    "[ai]\nprovider = \"claude_code\"\ntitle_generation = false\nmarker_detection = false\n"
    "memory_extraction = false\nskills_discovery = true\n";

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Holds what one test needs. A test edits the config file or the database, sends requests with
// call(), then waits on events() for the outcome, since extraction answers before its job has
// finished. rows() should follow that wait.
class SkillRoutes {
 public:
  // Runs f while the connection lock is held and hands back its result. The guard ends with this
  // call, so f must not let the connection reference escape.
  template <class F>
  auto exec(F f) {
    auto guard = db::lock_connection(*t_.db);
    return f(guard.connection());
  }

  // with_db picks only which store the routes see. The temporary database is created and seeded in
  // both cases, so an in-memory fixture has rows that its routes must not find.
  explicit SkillRoutes(bool with_db) {
    env_.set("HOME", home_.path().string());
    // With an empty PATH, a `claude` installed on the machine cannot be picked up; only one placed
    // under the temporary HOME can.
    env_.set("PATH", "");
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
    register_skill_routes(*router_, shared_state);
    // Written after the routes are registered. That works because the settings are read per
    // request, which is also why config() can change the answers in the middle of a test.
    write_file(home_ / "config.toml", kSkillsOn);
    exec([](SQLite::Database& c) {
      add_project(c, "p");
      // Extraction needs 25 messages: "s" with 30 is above that, "short" with 12 below.
      add_session(c, "s", "p", 30);
      add_conversation(c, "s", 30);
      add_session(c, "short", "p", 12);
      add_conversation(c, "short", 12);
    });
  }

  void config(const std::string& text) { write_file(home_ / "config.toml", text); }
  const std::filesystem::path& home() const { return home_.path(); }

  std::vector<std::string> rows(const std::string& sql) {
    return exec([&](SQLite::Database& c) { return db::test::column0(c, sql); });
  }

  // Sends one request through the router without a socket and waits for the response. Only status
  // and body are kept, so headers cannot be checked here. An absent body is passed on as absent,
  // not as an empty string.
  Reply call(const std::string& method, const std::string& target,
             std::optional<std::string> body = std::nullopt) {
    HttpResponse response = ai_route_test::route_request(rt_, *router_, method, target, body);
    return {response.status, response.body};
  }

  // The AI events sent so far as "name data" lines, waiting up to a minute
  // for at least `n`.
  std::vector<std::string> events(std::size_t n) { return events_.events(n); }

 private:
  // Members are destroyed in reverse order, so the environment guard is gone before the directory
  // that HOME names.
  TempDir home_;
  config::testing::EnvGuard env_;
  db::test::TempDatabase t_;
  AiEventChannel ai_events_ =
      runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity);
  // Must stay below ai_events_, which it takes at construction. It exists before any request is
  // made, so it misses no event.
  ai_route_test::AiEventLog events_{ai_events_};
  std::unique_ptr<Router> router_;
  // Declared last and so destroyed first, while the router, channel and database that its work
  // uses still exist.
  runtime::Runtime rt_{2};
};

std::string error(const std::string& text) { return json{{"error", text}}.dump(); }

// The log line expected for a finished run. The id is pasted in unescaped, so it must hold no
// quote or backslash.
std::string complete(const std::string& id, int count) {
  return R"(ai:skill:complete {"type":"ai_skill_complete","session_id":")" + id + R"(","count":)" +
         std::to_string(count) + "}";
}

// Pins the order of the checks. The third case asks for an unknown session yet expects 403, so the
// feature check comes before the session lookup; only with the feature active does the same id
// give 404.
TEST(SkillExtractionRoute, RefusalsComeBeforeAnyJob) {
  SkillRoutes h(true);
  const std::string not_active = error("AI feature 'SkillsDiscovery' is not active");
  struct Case {
    const char* name;
    std::string file;
    const char* session;
    unsigned status;
    std::string body;
  } cases[] = {
      {"feature off", "[ai]\nprovider = \"x\"\nskills_discovery = false\n", "s", 403, not_active},
      {"no provider", "[ai]\nskills_discovery = true\n", "s", 403, not_active},
      {"file names ephemeral", "storage = \"ephemeral\"\n" + kSkillsOn, "nope", 403, not_active},
      {"unknown session", kSkillsOn, "nope", 404, error("Session not found")},
  };
  for (const auto& c : cases) {
    h.config(c.file);
    const Reply r = h.call("POST", std::string("/api/ai/sessions/") + c.session + "/skills");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Asking for zero events returns without waiting. Four refused requests must have left the log
  // empty.
  EXPECT_TRUE(h.events(0).empty());

  // Running in memory while the file names the database.
  SkillRoutes none(false);
  // The feature is on in this file, so the request passes the check that gives 403 and is refused
  // for its store instead. Session "s" is in the seeded database, but the store does not reach it.
  const Reply r = none.call("POST", "/api/ai/sessions/s/skills");
  EXPECT_EQ(r.status, 501u);
  EXPECT_EQ(r.body, error("Not available in ephemeral mode"));
}

TEST(SkillExtractionRoute, StartsTheJobAndReportsOnTheEventStream) {
  SkillRoutes h(true);
  FakeClaude fake(h.home() / ".local/bin");
  // The array sits in a code fence after some prose, so it has to be cut out of the reply. The
  // first skill has no confidence and is stored with 0.9; the second keeps its own 0.95.
  fake.reply({{"stdout",
               "Found these:\n```json\n"
               R"([{"name":"deploying-releases","description":"Ships builds.","steps":["a"]},)"
               R"({"name":"writing-notes","description":"Writes notes.","steps":[],)"
               R"("confidence":0.95}])"
               "\n```"}});
  const Reply r = h.call("POST", "/api/ai/sessions/s/skills");
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, R"({"message":"Skill extraction started. Listen to SSE for progress.",)"
                    R"("session_id":"s","status":"started"})");
  // This wait must come before the queries below: the 202 only says that the job has started,
  // while the complete event says that it is done.
  EXPECT_EQ(h.events(2),
            (std::vector<std::string>{
                R"(ai:skill:start {"type":"ai_skill_start","session_id":"s"})", complete("s", 2)}));
  EXPECT_EQ(h.rows("SELECT name || '|' || steps || '|' || confidence FROM skills ORDER BY id"),
            (std::vector<std::string>{"deploying-releases|[\"a\"]|0.9", "writing-notes|[]|0.95"}));
  // One link row per skill, both to the session they came from.
  EXPECT_EQ(h.rows("SELECT session_id FROM skill_sessions"), (std::vector<std::string>{"s", "s"}));
  // The count stored is that of the messages read, 30, not of the 2 skills found. Later runs
  // measure from it how much the session has grown.
  EXPECT_EQ(h.rows("SELECT skills_extracted_count FROM sessions WHERE id = 's' AND "
                   "skills_extracted_at IS NOT NULL"),
            std::vector<std::string>{"30"});
  // The prompt went to the tool's standard input, not into its arguments.
  const auto calls = wait_for_calls(fake, 2);
  // One extraction starts the tool twice, and the prompt belongs to the second call. ASSERT stops
  // here if it is missing, before calls[1] is read.
  ASSERT_EQ(calls.size(), 2u);
  const std::string input = fake.input_of(calls[1]);
  EXPECT_TRUE(input.starts_with("Analyze this coding session")) << input.substr(0, 80);
  EXPECT_TRUE(input.ends_with("[29] U: message 29\n[30] A: message 30"));
  EXPECT_EQ(calls[1]["argv"].dump().find("Analyze"), std::string::npos);

  // Within 25 messages of the stamp: skipped with 0; forced (array form):
  // run again, every skill now a stored one, so 0 new.
  // Each run is awaited before the next starts: two runs at once send their
  // events in no fixed order.
  h.call("POST", "/api/ai/sessions/s/skills", R"({"force":true} trailing)");
  // The log is cumulative and each run adds a start and an end event, so the waits go 2, 4, 6, 8
  // and the last entry is the outcome of the latest run. The body before it is not valid JSON
  // because of the trailing word, and its force flag has no effect.
  const auto skipped = h.events(4);
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_EQ(skipped[3], complete("s", 0));
  h.call("POST", "/api/ai/sessions/s/skills", "[true]");
  const auto seen = h.events(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5], complete("s", 0));
  // Two calls from the first run, none from the skipped one and two from the forced one make 4.
  // The events alone could not tell the last two apart, as both report 0.
  EXPECT_EQ(wait_for_calls(fake, 4).size(), 4u);
  // Finding the same skills again in the same session adds no second link.
  EXPECT_EQ(h.rows("SELECT COUNT(*) FROM skill_sessions")[0], "2");

  // Still 202: the message count is checked inside the job, so the refusal arrives as an event and
  // not as a status.
  EXPECT_EQ(h.call("POST", "/api/ai/sessions/short/skills").status, 202u);
  const auto short_run = h.events(8);
  ASSERT_EQ(short_run.size(), 8u);
  // The raw string needs the x delimiter because the message itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(
      short_run[7],
      R"x(ai:skill:error {"type":"ai_skill_error","session_id":"short","error":"Not enough messages for extraction (12 < 25)"})x");
}

// A reply that holds no skills array is an error, as it is for memories,
// titles and markers: an error event and no extraction stamp, so the
// session stays due.
TEST(SkillExtractionRoute, AReplyWithoutAnArrayIsAnError) {
  SkillRoutes h(true);
  FakeClaude fake(h.home() / ".local/bin");
  const std::string empty = "Failed to parse skills: Failed to parse skills JSON: empty reply";
  const std::string no_array =
      "Failed to parse skills: Failed to parse skills JSON: no JSON array in the reply";
  // The last case has both brackets but in the wrong order, so looking for the two characters
  // alone would not be enough.
  struct Case {
    const char* name;
    std::string stdout_text;
    std::string error;
  } cases[] = {
      {"prints nothing", "", empty},
      {"only white space", " \n\t\n", empty},
      {"prose", "No patterns worth keeping here.", no_array},
      {"close before open", "] and [", no_array},
  };
  std::size_t seen = 0;
  // Every round can use the same session without force, because a failed run leaves no stamp that
  // would make the next one skip.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reply({{"stdout", c.stdout_text}});
    EXPECT_EQ(h.call("POST", "/api/ai/sessions/s/skills").status, 202u);
    seen += 2;
    const auto events = h.events(seen);
    ASSERT_EQ(events.size(), seen);
    EXPECT_EQ(events.back(),
              R"(ai:skill:error {"type":"ai_skill_error","session_id":"s","error":")" + c.error +
                  R"("})");
    EXPECT_EQ(h.rows("SELECT COALESCE(skills_extracted_at, 'none') FROM sessions WHERE id = 's'"),
              std::vector<std::string>{"none"});
  }
}

TEST(SkillReadRoutes, ListStatisticsAndDelete) {
  SkillRoutes h(true);
  // The ids come back in insertion order: older, linked, newest. Only "linked" gets link rows, to
  // both sessions; the other two have just the session stored in their own row.
  const auto ids = h.exec([](SQLite::Database& c) {
    add_session(c, "t", "p", 3);
    c.exec("UPDATE sessions SET title = 'Session T' WHERE id = 't'");
    auto add = [&](const char* name, const char* session, const char* at) {
      return db::insert_skill_row(
          c, db::NewSkill{"p", session, name, "Does it.", "[\"x\",\"y\"]", 0.9, at});
    };
    std::vector<std::int64_t> out{add("older", "s", "2026-01-01T00:00:00+00:00"),
                                  add("linked", "s", "2026-01-02T00:00:00+00:00"),
                                  add("newest", "t", "2026-01-03T00:00:00+00:00")};
    db::link_skill_session_row(c, out[1], "s");
    db::link_skill_session_row(c, out[1], "t");
    return out;
  });

  // "linked" leads with frequency 2. The other two tie at 1 and the later extracted_at wins, so
  // limit=2 cuts "older", while total still counts all 3. "newest" has no link row, so its own
  // session is listed and counted as 1.
  const Reply list = h.call("GET", "/api/projects/p/skills?sort_by=frequency&limit=2");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.body,
            R"({"skills":[{"confidence":0.9,"description":"Does it.",)"
            R"("extracted_at":"2026-01-02T00:00:00+00:00","frequency":2,"id":)" +
                std::to_string(ids[1]) +
                R"(,"name":"linked","project_id":"p","session_id":"s",)"
                R"("sessions":[{"id":"s","title":null},{"id":"t","title":"Session T"}],)"
                R"("steps":["x","y"]},{"confidence":0.9,"description":"Does it.",)"
                R"("extracted_at":"2026-01-03T00:00:00+00:00","frequency":1,"id":)" +
                std::to_string(ids[2]) +
                R"(,"name":"newest","project_id":"p","session_id":"t",)"
                R"("sessions":[{"id":"t","title":"Session T"}],"steps":["x","y"]}],"total":3})");
  // Not a number, given twice, empty, and a fraction: each is refused as plain text rather than as
  // a JSON error.
  for (const char* bad : {"?limit=abc", "?limit=5&limit=6", "?offset=", "?limit=1.5"}) {
    const Reply r = h.call("GET", std::string("/api/projects/p/skills") + bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << r.body;
  }
  EXPECT_EQ(h.call("GET", "/api/projects/nobody/skills").body, R"({"skills":[],"total":0})");

  EXPECT_EQ(h.call("GET", "/api/projects/p/skills/stats").body,
            R"({"sessions_with_skills":2,"total_skills":3,"unique_skills":3})");

  const Reply removed = h.call("DELETE", "/api/skills/" + std::to_string(ids[1]));
  EXPECT_EQ(removed.status, 204u);
  EXPECT_EQ(removed.body, "");
  // Both link rows belonged to the deleted skill, so none may remain.
  EXPECT_EQ(h.rows("SELECT COUNT(*) FROM skill_sessions")[0], "0");
  const Reply again = h.call("DELETE", "/api/skills/" + std::to_string(ids[1]));
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, error("Skill not found"));
  EXPECT_EQ(h.call("DELETE", "/api/skills/abc").status, 400u);
  // Twenty digits do not fit a 64-bit integer, so this is a malformed id (400) and not an unknown
  // one (404).
  EXPECT_EQ(h.call("DELETE", "/api/skills/99999999999999999999").status, 400u);
  // "older" still counts for "s" and "newest" for "t", so the number of sessions stays at 2.
  EXPECT_EQ(h.call("GET", "/api/projects/p/skills/stats").body,
            R"({"sessions_with_skills":2,"total_skills":2,"unique_skills":2})");
}

TEST(SkillReadRoutes, InMemoryThereAreNoSkills) {
  SkillRoutes h(false);
  // A negative limit is a valid number and passes, while the "abc" below fails even without a
  // database: the query is parsed before the store matters.
  EXPECT_EQ(h.call("GET", "/api/projects/p/skills?sort_by=confidence&limit=-1").body,
            R"({"skills":[],"total":0})");
  EXPECT_EQ(h.call("GET", "/api/projects/p/skills?limit=abc").status, 400u);
  EXPECT_EQ(h.call("GET", "/api/projects/p/skills/stats").body,
            R"({"sessions_with_skills":0,"total_skills":0,"unique_skills":0})");
  const Reply r = h.call("DELETE", "/api/skills/1");
  EXPECT_EQ(r.status, 404u);
  // Without a database the text is "Not found", not the "Skill not found" of a missing row.
  EXPECT_EQ(r.body, error("Not found"));
}

}  // namespace skill_routes_test
}  // namespace ormelk::api
