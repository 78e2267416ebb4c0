// The title, pending-sessions and tool-status routes in process: every layer
// of the router, a fake `claude` found through a temporary HOME, and the AI
// events read from the channel the event stream subscribes to.
#include "api/routes/ai_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "ai/seed.hpp"
#include "ai/titles/title.hpp"
#include "api/routes/sse.hpp"
#include "config/env_guard.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"

namespace ormelk::api {
namespace ai_routes_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Sends requests straight into a router built over either a seeded database or an ephemeral store,
// then checks the reply, the events and what was stored. A title request is answered as soon as
// its job is accepted, and the job's outcome arrives later on the event channel, so tests wait on
// events() before they look at stored titles. The configuration file, the fake tool and the task
// queue all stay reachable from the test, which changes them between requests to steer the next
// one.
const std::string kAllOn =
    "[ai]\nprovider = \"claude_code\"\ntitle_generation = true\nmarker_detection = true\n"
    "memory_extraction = true\nskills_discovery = true\n";

struct Reply {
  unsigned status = 0;
  std::string body;
};

class AiRoutes {
 public:
  // The temporary HOME and empty PATH keep a tool installed on the machine from being found, so
  // until a test creates a FakeClaude the tool counts as missing. The seeded database exists in
  // both modes but backs the routes only when `ephemeral` is false; store() is null in that mode.
  explicit AiRoutes(bool ephemeral) {
    env_.set("HOME", home_.path().string());
    env_.set("PATH", "");
    store::SharedSessionStore storage;
    if (ephemeral) {
      store_ = std::make_shared<ephemeral::EphemeralStore>(100, 10000);
      storage = store::SessionStore::ephemeral(store_);
    } else {
      storage = store::SessionStore::db(seeded_.db());
    }
    AppState state{home_ / "config.toml",
                   std::nullopt,
                   runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                   ai_events_,
                   queue_,
                   std::move(storage)};
    router_ = std::make_unique<Router>(std::nullopt, HostNames{"127.0.0.1", "test"});
    const auto shared_state = std::make_shared<const AppState>(state);
    register_ai_routes(*router_, shared_state);
    // Written after the routes are registered, which works because they read the file on each
    // request; tests replace or remove it the same way.
    config(kAllOn);
  }

  void config(const std::string& text) { testing::write_file(home_ / "config.toml", text); }
  const std::filesystem::path& home() const { return home_.path(); }
  ai::test::SeededDb& db() { return seeded_; }
  const std::shared_ptr<ephemeral::EphemeralStore>& store() const { return store_; }
  ai::AiTaskQueue& queue() { return queue_; }
  runtime::Runtime& rt() { return rt_; }

  HttpRequest request(const std::string& method, const std::string& target,
                      std::optional<std::string> body = std::nullopt,
                      const std::string& type = "application/json") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.headers.emplace_back("Host", "127.0.0.1");
    if (body) {
      r.headers.emplace_back("Content-Type", type);
      r.body = *body;
    }
    return r;
  }
  // Blocks until the route has answered. A job it started may still be running on the runtime's
  // threads when this returns.
  Reply call(HttpRequest r) {
    HttpResponse response = rt_.block_on(router_->handle(std::move(r)));
    return {response.status, response.body};
  }
  // Without a body no Content-Type header is sent, and `type` is ignored.
  Reply post_title(const std::string& id, std::optional<std::string> body = std::nullopt,
                   const std::string& type = "application/json") {
    return call(request("POST", "/api/ai/sessions/" + id + "/title", std::move(body), type));
  }
  // Answers the request on the runtime; the future is ready once it answered.
  std::shared_future<Reply> post_title_later(const std::string& id) {
    // The completion handler runs after this function has returned, so it shares ownership of the
    // promise. The future is a shared one because callers copy it into a vector and poll it before
    // they read the reply.
    auto promise = std::make_shared<std::promise<Reply>>();
    std::shared_future<Reply> answer = promise->get_future().share();
    boost::asio::co_spawn(rt_.executor(),
                          router_->handle(request("POST", "/api/ai/sessions/" + id + "/title")),
                          [promise](std::exception_ptr, HttpResponse r) {
                            promise->set_value(Reply{r.status, r.body});
                          });
    return answer;
  }

  // The AI events sent so far as "name data" lines, waiting up to a minute
  // for at least `n`.
  std::vector<std::string> events(std::size_t n) {
    // Lines already read stay in seen_ and reading stops once it holds `n`, so callers pass a
    // running total: 2 after the first job, 4 after the second. On timeout the shorter list is
    // returned and the caller's comparison fails.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (seen_.size() < n && std::chrono::steady_clock::now() < until) {
      auto got = receiver_.try_recv();
      if (!got) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // A result without an item adds no line and does not count towards `n`.
      if (!got->has_item()) continue;
      SseEvent e = ai_event_to_sse(got->item());
      seen_.push_back(std::string(sse_event_name(e)) + " " + sse_event_payload(e));
    }
    return seen_;
  }

 private:
  testing::TempDir home_;
  config::testing::EnvGuard env_;
  ai::test::SeededDb seeded_;
  std::shared_ptr<ephemeral::EphemeralStore> store_;
  AiEventChannel ai_events_ =
      runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity);
  // Must be declared after ai_events_, since members are initialised in declaration order.
  // Subscribing here, before any request can be made, means no job's events are missed.
  runtime::BroadcastReceiver<model::SharedAiEvent> receiver_ = ai_events_.subscribe();
  // The routes work on the same semaphore as this member: closing it or counting its waiters
  // through queue() acts on the requests in flight.
  ai::AiTaskQueue queue_ = ormelk::testing::test_ai_queue();
  std::unique_ptr<Router> router_;
  std::vector<std::string> seen_;
  // Declared last so that it is destroyed first, while the router, queue and stores its threads
  // work with still exist.
  runtime::Runtime rt_{2};
};

// Spelled out as text, with the keys in the sorted order nlohmann::json dumps them, because tests
// compare whole bodies. The id is not escaped, so only plain ids fit.
std::string started(const std::string& id) {
  return R"({"message":"Title generation started. Listen to SSE for progress.","session_id":")" +
         id + R"(","status":"started"})";
}
std::string skipped(const std::string& reason) {
  return R"({"message":")" + reason + R"(","status":"skipped"})";
}
std::string error(const std::string& text) { return json{{"error", text}}.dump(); }

TEST(TitleRoute, GateFollowsTheLiveConfiguration) {
  AiRoutes h(false);
  h.db().session("s1", 30);
  // `file` is the whole configuration, or nullopt for none at all. `body_start` is only a prefix,
  // since some messages go on with a path or parser detail. In the last case the storage key has
  // to precede kAllOn, as a TOML key after the [ai] header would belong to that table; its skip
  // text is still the database one, so the running storage is unaffected by the file.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    unsigned status;
    std::string body_start;
  } cases[] = {
      {"no file", std::nullopt, 500,
       R"({"error":"Configuration error: Configuration file not found: )"},
      {"bad TOML", "[ai\n", 500, R"({"error":"TOML parse error: )"},
      {"no provider", "[ai]\ntitle_generation = true\n", 403,
       error("AI feature 'TitleGeneration' is not active")},
      {"titles off", "[ai]\nprovider = \"x\"\ntitle_generation = false\n", 403,
       error("AI feature 'TitleGeneration' is not active")},
      {"ephemeral storage named in the file", "storage = \"ephemeral\"\n" + kAllOn, 200,
       skipped("Session already has an AI-generated title")},
  };
  // With every session marked as titled, a request that passes the gate ends in a skip and starts
  // no job.
  h.db().exec("UPDATE sessions SET title_ai_generated = 1");
  for (const auto& c : cases) {
    std::filesystem::remove(h.home() / "config.toml");
    if (c.file) h.config(*c.file);
    for (const std::string id : {"s1", "unknown"}) {
      // An unknown id that passes the gate gets a 404, not the skip expected here. In the other
      // cases both ids get the same answer, which shows that the gate comes before the session
      // lookup.
      if (c.status == 200 && id == "unknown") continue;
      Reply r = h.post_title(id);
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.name << ": " << r.body;
    }
  }
  EXPECT_TRUE(h.events(0).empty());
}

TEST(TitleRoute, DatabaseChecksAndForce) {
  AiRoutes h(false);
  // The last two arguments add columns and their values to the inserted row. This session has both
  // flags set, so the reply below shows that the AI-generated check wins over the user-edited one.
  h.db().session("ai_and_edited", 30, "2024-01-01", ", title_ai_generated, title_edited", ", 1, 1");
  h.db().session("edited", 30, "2024-01-01", ", title, title_edited", ", 'Mine', 1");
  h.db().message("edited", 1, "user", "'Rename the project'");
  EXPECT_EQ(h.post_title("ai_and_edited").body,
            skipped("Session already has an AI-generated title"));
  EXPECT_EQ(h.post_title("edited").body, skipped("Session has a user-edited title"));
  Reply missing = h.post_title("unknown");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, error("Session not found"));
  EXPECT_TRUE(h.events(0).empty());

  // Bodies that do not say force are ignored, never refused.
  struct Body {
    std::optional<std::string> text;
    std::string type;
  } unforced[] = {{"{\"force\":true}", "text/plain"},
                  {"{\"force\":\"yes\"}", "application/json"},
                  {"{\"force\":true,\"force\":true}", "application/json"},
                  {"{\"force\":true} and more", "application/json"},
                  {"{\"force\":null}", "application/json"},
                  {"{\"force\":tru", "application/json"},
                  {"", "application/json"}};
  // The edited session makes the difference visible: a body taken as force would get a 202 and
  // start a job instead of this skip.
  for (const auto& b : unforced) {
    EXPECT_EQ(h.post_title("edited", b.text, b.type).body,
              skipped("Session has a user-edited title"))
        << *b.text;
  }

  // Forced: accepted for any id; the tool is missing for now.
  Reply forced = h.post_title("unknown", R"({"force":true})");
  EXPECT_EQ(forced.status, 202u);
  EXPECT_EQ(forced.body, started("unknown"));
  EXPECT_EQ(
      h.events(2),
      (std::vector<std::string>{
          R"(ai:title:start {"type":"ai_title_start","session_id":"unknown"})",
          R"(ai:title:error {"type":"ai_title_error","session_id":"unknown","error":"Claude Code CLI not installed"})"}));

  // The same harness failed with a missing tool just above, so the tool is looked up again for
  // each job.
  testing::FakeClaude fake(h.home() / ".local/bin");
  // The surrounding blanks, newlines and quotes are there to be stripped; the event and the stored
  // title below have none of them.
  fake.reply({{"stdout", " \n\"Rename the project to Ormelk\"\n"}});
  Reply replaced =
      h.post_title("edited", R"({"other":[1,{"x":null}],"force":true})", "application/vnd.x+json");
  // Force counts here although other keys come first and the type is a +json variant of
  // application/json.
  EXPECT_EQ(replaced.status, 202u);
  // Two events from the failed job for the unknown id, then start and complete for this one, which
  // is at index 3.
  auto events = h.events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(
      events[3],
      R"(ai:title:complete {"type":"ai_title_complete","session_id":"edited","title":"Rename the project to Ormelk"})");
  // Forcing replaces the user's title and sets the AI flag, but leaves title_edited at 1.
  EXPECT_EQ(h.db().text("SELECT title || '|' || title_ai_generated || '|' || title_edited FROM "
                        "sessions WHERE id = 'edited'"),
            "Rename the project to Ormelk|1|1");
}

TEST(TitleRoute, DatabaseFailuresAndAClosedQueue) {
  AiRoutes h(false);
  h.db().session("s1", 30);
  h.db().message("s1", 1, "user", "'hello'");
  testing::FakeClaude fake(h.home() / ".local/bin");
  // The trigger blocks only updates of the title column, so the checks pass, the request is
  // accepted and the failure comes when the job stores its result. It therefore shows up as an
  // event and not as a status.
  h.db().exec(
      "CREATE TRIGGER no_titles BEFORE UPDATE OF title ON sessions BEGIN "
      "SELECT RAISE(ABORT, 'titles are frozen'); END");
  EXPECT_EQ(h.post_title("s1").status, 202u);
  EXPECT_EQ(
      h.events(2).at(1),
      R"(ai:title:error {"type":"ai_title_error","session_id":"s1","error":"Failed to store title: titles are frozen"})");

  // Now the route's own check cannot run, so this failure is in the reply itself, as a 500.
  h.db().exec("ALTER TABLE sessions RENAME COLUMN title_edited TO title_edited_old");
  Reply broken = h.post_title("s1");
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.body, error("no such column: title_edited"));

  // The next request is forced because the renamed column still breaks the unforced check; force
  // goes past it and reaches the closed queue.
  h.queue().semaphore.close();
  Reply closed = h.post_title("s1", R"({"force":true})");
  EXPECT_EQ(closed.status, 503u);
  EXPECT_EQ(closed.body, error("Failed to acquire AI task permit: semaphore closed"));
}

// Three jobs hold the three permits: further requests wait, unanswered, and
// each freed permit answers one of them. Which of two waiting requests
// reached the queue first is up to the runtime; that permits go to waiters
// in arrival order is the semaphore's own test.
TEST(TitleRoute, RequestsBeyondThreeWaitForPermits) {
  AiRoutes h(false);
  testing::FakeClaude fake(h.home() / ".local/bin");
  json replies = json::array();
  for (const std::string id : {"a", "b", "c", "d", "e"}) {
    h.db().session(id, 30);
    h.db().message(id, 1, "user", "'topic-" + id + "'");
    // The topic in each session's message selects its reply, and the fake holds that reply until
    // the go- file appears. The test thus decides when each job ends and frees its permit.
    replies.push_back({{"when_input_contains", "topic-" + id},
                       {"wait_for", (h.home() / ("go-" + id)).string()},
                       {"stdout", "Title " + id}});
  }
  fake.script({{"replies", replies}});
  for (const std::string id : {"a", "b", "c"}) EXPECT_EQ(h.post_title(id).status, 202u);
  // Sent without waiting, since a blocking call would hang here: a request is answered only once
  // it has a permit, and a, b and c hold all three until their files are written.
  const std::vector<std::shared_future<Reply>> waiting{h.post_title_later("d"),
                                                       h.post_title_later("e")};
  const auto answered = [&] {
    return std::count_if(waiting.begin(), waiting.end(), [](const std::shared_future<Reply>& f) {
      // A zero wait only asks whether the reply is there.
      return f.wait_for(0ms) == std::future_status::ready;
    });
  };
  // Waits for at least `n` replies but returns the actual count, so a caller comparing with 1 also
  // notices if both were answered.
  const auto answered_within = [&](std::ptrdiff_t n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (answered() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return answered();
  };
  const auto waiters_become = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (h.queue().semaphore.waiting() != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return h.queue().semaphore.waiting() == n;
  };
  // Both wait in the queue for a permit, so neither can have been answered.
  ASSERT_TRUE(waiters_become(2));
  EXPECT_EQ(answered(), 0);

  testing::write_file(h.home() / "go-a", "");
  EXPECT_EQ(answered_within(1), 1);
  // b and c still hold theirs: the other request is still in the queue.
  EXPECT_EQ(h.queue().semaphore.waiting(), 1u);
  // The freed permit went straight to a waiter: b, c and the request just answered now hold all
  // three.
  EXPECT_EQ(h.queue().semaphore.available(), 0u);
  testing::write_file(h.home() / "go-b", "");
  ASSERT_EQ(answered_within(2), 2);
  for (const auto& reply : waiting) EXPECT_EQ(reply.get().status, 202u);
  // Lets the remaining jobs finish; c has held its permit throughout, while d and e got theirs
  // from a and b.
  for (const std::string id : {"c", "d", "e"}) testing::write_file(h.home() / ("go-" + id), "");
  // Five jobs with a start and a complete event each make 10.
  auto events = h.events(10);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& s) { return s.starts_with("ai:title:complete"); }),
            5);
}

TEST(TitleRoute, EphemeralSessions) {
  AiRoutes h(true);
  const auto file = h.home() / "s1.jsonl";
  testing::write_file(file, R"({"type":"user","message":{"content":"Plan the migration"}})"
                            "\n");
  h.store()->insert_ephemeral_session("s1", "p", file.string(), "claude_code", "Old", 50, 10, false,
                                      false, {});
  // Even forced, an unknown id is refused here, while database storage accepted one with a 202.
  // With ephemeral storage the missing messages are noticed before a job starts.
  Reply unknown = h.post_title("unknown", R"({"force":true})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, error("No user messages found"));

  testing::FakeClaude fake(h.home() / ".local/bin");
  fake.reply({{"stdout", "Plan the database migration"}});
  EXPECT_EQ(h.post_title("s1").body, started("s1"));
  EXPECT_EQ(
      h.events(2).at(1),
      R"(ai:title:complete {"type":"ai_title_complete","session_id":"s1","title":"Plan the database migration"})");
  EXPECT_EQ(h.store()->get_ephemeral_session("s1")->title, "Plan the database migration");
  // The prompt is built from the session's file: its single user line becomes "user: Plan the
  // migration".
  EXPECT_EQ(fake.input_of(fake.calls().back()), ai::title_prompt(60, "user: Plan the migration"));
  // The title stored by the first job now blocks an unforced request; the initial title "Old" did
  // not.
  EXPECT_EQ(h.post_title("s1").body, skipped("Title already generated"));
  EXPECT_EQ(h.post_title("s1", R"({"force":true})").status, 202u);
  // The refused and the skipped request sent nothing, so the two jobs account for all 4.
  EXPECT_EQ(h.events(4).size(), 4u);
}

TEST(PendingSessions, SelectionOrderAndLimit) {
  AiRoutes h(false);
  auto& db = h.db();
  // One message below the limit: this session is left out, while "plain" with 25 is listed.
  db.session("short", 24);
  db.session("plain", 25, "2024-01-02");
  // A user-edited title clears needs_title, and any non-null extraction time clears the matching
  // need, so only skills remain for this session.
  db.session("edited", 30, "2024-01-03", ", title_edited, memories_extracted_at", ", 1, 'x'");
  // A null import status does not exclude a session, but 'failed' on the next one does.
  db.session("null_import", 30, "2024-01-04", ", import_status", ", NULL");
  db.session("failed", 30, "2024-01-05", ", import_status", ", 'failed'");
  db.session("done", 30, "2024-01-06",
             ", title_ai_generated, memories_extracted_at, skills_extracted_at", ", 1, 'x', 'y'");
  // Foreign keys are off just for this insert, which names a project that does not exist. Turning
  // them on again does not recheck existing rows, so the orphan stays and the query has to leave
  // it out.
  db.exec("PRAGMA foreign_keys = OFF");
  db.exec(
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, message_count, created_at, "
      "indexed_at) VALUES ('orphan', 'gone', '/o', 'c', 40, '2024-01-07', '2024-01-07')");
  db.exec("PRAGMA foreign_keys = ON");
  Reply r = h.call(h.request("GET", "/api/ai/pending-sessions"));
  EXPECT_EQ(r.status, 200u);
  // Newest first: 4, 3 and 2 January. "done" is newer but needs nothing.
  EXPECT_EQ(
      r.body,
      R"({"sessions":[)"
      R"({"message_count":30,"needs_memory_extraction":true,"needs_skill_extraction":true,"needs_title":true,"project_id":"p1","session_id":"null_import"},)"
      R"({"message_count":30,"needs_memory_extraction":false,"needs_skill_extraction":true,"needs_title":false,"project_id":"p1","session_id":"edited"},)"
      R"({"message_count":25,"needs_memory_extraction":true,"needs_skill_extraction":true,"needs_title":true,"project_id":"p1","session_id":"plain"}]})");

  // Adds 60 sessions, numbered 10 to 69. The dates are compared as text, so days past 31 still
  // sort, and two digits throughout keep text order equal to number order.
  for (int i = 10; i < 70; ++i)
    db.session("bulk" + std::to_string(i), 25, "2025-01-" + std::to_string(i));
  auto list = json::parse(h.call(h.request("GET", "/api/ai/pending-sessions")).body)["sessions"];
  // Of those 60 the newest 50 are returned, which are 69 down to 20; the older 2024 sessions fall
  // off the end.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["session_id"], "bulk69");
  EXPECT_EQ(list[49]["session_id"], "bulk20");

  AiRoutes e(true);
  EXPECT_EQ(e.call(e.request("GET", "/api/ai/pending-sessions")).body, R"({"sessions":[]})");
}

TEST(CliStatusRoute, FoundOrNot) {
  AiRoutes h(true);
  EXPECT_EQ(h.call(h.request("GET", "/api/ai/cli/status")).body,
            R"({"installed":false,"path":null,"provider":"claude_code","version":null})");
  // The other tests put the fake in .local/bin; this one shows that .claude/bin under HOME is
  // searched too.
  testing::FakeClaude fake(h.home() / ".claude/bin");
  fake.script({{"version", {{"stdout", "  2.1.0 (Claude Code)\n"}}}});
  // Built as JSON because the path changes with the temporary directory; the dump sorts the keys,
  // so the text still matches exactly.
  EXPECT_EQ(h.call(h.request("GET", "/api/ai/cli/status")).body,
            json({{"installed", true},
                  {"path", fake.path().string()},
                  {"provider", "claude_code"},
                  {"version", "2.1.0 (Claude Code)"}})
                .dump());
}

}  // namespace ai_routes_test
}  // namespace ormelk::api
