// The context routes in process: the router's layers over the fixture
// database (or the in-memory store), the bodies and statuses of each route.
#include "api/routes/context_routes.hpp"

#include <gtest/gtest.h>

#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/context_seed.hpp"

namespace ormelk::api {
namespace context_routes_test {

using nlohmann::json;

// Runs requests through a router that holds the context routes, without a socket, and compares
// status and body in one go. The harness builds the application state over either the seeded
// database or an empty in-memory store; call() turns its arguments into a request, drives the
// handler to its end and returns the answer. Tests with a database can add rows through seed
// before they call, then query it to see what a request changed. Later calls in a test can depend
// on what earlier ones stored.
struct Reply {
  unsigned status = 0;
  std::string body;
  friend bool operator==(const Reply&, const Reply&) = default;
};
std::ostream& operator<<(std::ostream& out, const Reply& r) {
  return out << r.status << " " << r.body;
}

class ContextRoutes {
 public:
  explicit ContextRoutes(bool with_db) {
    AppState state{seed_dir_.path() / "config.toml",
                   std::nullopt,
                   runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                   runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
                   ormelk::testing::test_ai_queue(),
                   with_db ? store::SessionStore::db(seed.db())
                           : store::SessionStore::ephemeral(
                                 std::make_shared<ephemeral::EphemeralStore>(100, 1000))};
    router_ = std::make_unique<Router>(std::nullopt, HostNames{"127.0.0.1", "test"});
    // The routes run later, from call(), when the constructor's local state is gone, so they get
    // shared ownership of a copy.
    const auto shared_state = std::make_shared<const AppState>(state);
    register_context_routes(*router_, shared_state);
  }

  Reply call(const std::string& method, const std::string& target,
             std::optional<std::string> body = std::nullopt) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.headers.emplace_back("Host", "127.0.0.1");
    if (body) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = *body;
    }
    // Blocks until the handler's coroutine has finished, so a test may query the database right
    // after call() returns.
    HttpResponse response = rt_.block_on(router_->handle(std::move(r)));
    return {response.status, response.body};
  }
  Reply post(const std::string& target, const std::string& body) {
    return call("POST", target, body);
  }

  testing::ContextSeed seed;

 private:
  testing::TempDir seed_dir_;
  std::unique_ptr<Router> router_;
  // Declared last and so destroyed first, while the router and the seed still exist.
  runtime::Runtime rt_{2};
};

std::string error(const std::string& text) { return json{{"error", text}}.dump(); }

TEST(ContextRoutes, WithoutADatabaseTheFixedAnswers) {
  ContextRoutes h(false);
  // The path need not name a known project here; with a database a search for an unknown path is a
  // 404.
  EXPECT_EQ(h.post("/api/context/search", R"({"project_path":"/x","limit":3})"),
            (Reply{200, R"({"formatted_text":"No memories available in ephemeral mode.",)"
                        R"("memories":[],"project_name":""})"}));
  EXPECT_EQ(h.call("GET", "/api/context/project?project_path=%2Fx"),
            (Reply{200, R"({"context":[],"decisions":[],"facts":[],)"
                        R"("formatted_text":"No memories available in ephemeral mode.",)"
                        R"("preferences":[],"project_name":"","tasks":[],"total_memories":0})"}));
  EXPECT_EQ(h.call("GET", "/api/context/recent-memories?project_path=x&sessions=2"),
            (Reply{200, R"({"formatted_text":"No memories available in ephemeral mode.",)"
                        R"("memories":[],"project_name":""})"}));
  EXPECT_EQ(h.post("/api/context/session", R"({"session_id":"s"})"),
            (Reply{200, R"({"formatted_text":"No session context available in ephemeral mode.",)"
                        R"("persistent_memories":[],"project_name":"","recent_memories":[],)"
                        R"("session":{"active_task":null,"open_questions":[],)"
                        R"("recent_decisions":[],"resume_context":null},"session_memories":[]})"}));
  EXPECT_EQ(
      h.post("/api/context/lifeboat", R"({"session_id":"s","summary":"kept?"})"),
      (Reply{200, R"({"session_id":"s","success":true,"summary":"No-op in ephemeral mode"})"}));
  // The request is read first, whatever the storage.
  EXPECT_EQ(h.post("/api/context/search", R"({"query":"x"})").status, 422U);
  // A bad query string answers 400 in plain text, while a body lacking a required field gives 422.
  EXPECT_EQ(h.call("GET", "/api/context/project"),
            (Reply{400, "Failed to deserialize query string: missing field `project_path`"}));
  EXPECT_EQ(h.post("/api/context/session", R"({})").status, 422U);
}

TEST(ContextRoutes, RequestReadersRefuseBeforeTheJob) {
  ContextRoutes h(true);
  // Refused are a repeated key, a word, a negative and an empty number. The last target passes:
  // %2B2 decodes to +2, which is accepted as a number, and the unknown key is ignored.
  const std::vector<std::pair<std::string, unsigned>> queries = {
      {"/api/context/recent-memories?project_path=a&project_path=b", 400},
      {"/api/context/recent-memories?project_path=a&sessions=abc", 400},
      {"/api/context/recent-memories?project_path=a&sessions=-1", 400},
      {"/api/context/recent-memories?project_path=a&limit=", 400},
      {"/api/context/recent-memories?project_path=/work/web&sessions=%2B2&other=1", 200},
  };
  for (const auto& [target, status] : queries)
    EXPECT_EQ(h.call("GET", target).status, status) << target;
  EXPECT_EQ(h.post("/api/context/search", R"({"project_path":"/work/web","limit":-1})").status,
            422U);
  EXPECT_EQ(h.post("/api/context/search", R"({"project_path":"/work/web","tags":[1]})").status,
            422U);
  EXPECT_EQ(h.post("/api/context/lifeboat", R"({"session_id":"s","summary":5})").status, 422U);
}

TEST(ContextRoutes, UnknownProjectsAndSessionsAre404) {
  ContextRoutes h(true);
  const std::string missing = error("No project found for path: /nope/");
  EXPECT_EQ(h.post("/api/context/search", R"({"project_path":"/nope/"})"), (Reply{404, missing}));
  EXPECT_EQ(h.call("GET", "/api/context/project?project_path=%2Fnope%2F"), (Reply{404, missing}));
  EXPECT_EQ(h.call("GET", "/api/context/recent-memories?project_path=/nope/"),
            (Reply{404, missing}));
  // The session route looks up "." when no path is given.
  EXPECT_EQ(h.post("/api/context/session", R"({"session_id":"s1"})"),
            (Reply{404, error("No project found for path: .")}));
  // The lifeboat looks for a stored session context, not a project, so its 404 names the session.
  EXPECT_EQ(h.post("/api/context/lifeboat", R"({"session_id":"s1"})"),
            (Reply{404, error("No session context found for session s1")}));
  // Neither refused request may leave a row behind, or a later lifeboat for s1 would find a
  // context.
  EXPECT_TRUE(h.seed.column("SELECT session_id FROM session_context").empty());
}

TEST(ContextRoutes, AnswersOnTheFixtureDatabase) {
  ContextRoutes h(true);
  h.seed.session("s1", "2026-01-01T00:00:00+00:00");
  h.seed.memory({.type = "decision",
                 .title = "Use WAL",
                 .content = "WAL mode",
                 .tags = R"(["db"])",
                 .confidence = 0.85});
  // 0.85 is held as a 32-bit float; widened to a double for JSON it prints as 0.8500000238418579.
  // The project and session ids were not given above and come from the seed's defaults.
  const std::string memory =
      R"({"confidence":0.8500000238418579,"content":"WAL mode","context":null,)"
      R"("extracted_at":"2026-01-01T00:00:00+00:00","file_reference":null,"id":1,)"
      R"("is_validated":false,"memory_type":"decision","project_id":"p1","session_id":"s1",)"
      R"("state":"new","tags":["db"],"title":"Use WAL"})";

  // A query of blanks counts as no query: the memory is found although its text holds no such run
  // of spaces.
  EXPECT_EQ(h.post("/api/context/search", R"({"project_path":"/work/web","query":"  "})"),
            (Reply{200, R"({"formatted_text":"Found 1 memories in project 'web':\n\n)"
                        R"(1. [Decision] Use WAL (confidence: 85%)\n   WAL mode\n   Tags: db\n\n",)"
                        R"("memories":[)" +
                            memory + R"(],"project_name":"web"})"}));
  // A folder below /work/web resolves to the project that contains it.
  EXPECT_EQ(h.call("GET", "/api/context/project?project_path=/work/web/sub"),
            (Reply{200, R"({"context":[],"decisions":[)" + memory +
                            R"(],"facts":[],"formatted_text":"Project Context for 'web' )"
                            R"((1 memories):\n\n## Key Decisions\n- **Use WAL**: WAL mode\n\n",)"
                            R"("preferences":[],"project_name":"web","tasks":[],)"
                            R"("total_memories":1})"}));
  // A limit of 0 is honoured as zero rather than replaced by a default, while the missing sessions
  // value falls back to 3, as the text shows.
  EXPECT_EQ(h.call("GET", "/api/context/recent-memories?project_path=/work/web&limit=0"),
            (Reply{200, R"({"formatted_text":"No memories extracted from recent 3 sessions in )"
                        R"(project 'web'.","memories":[],"project_name":"web"})"}));
  // Counts the two answers that contained the memory, search and project; the recent list came
  // back empty and adds nothing.
  EXPECT_EQ(h.seed.column("SELECT access_count FROM memories"), std::vector<std::string>{"2"});

  Reply first = h.post("/api/context/session", R"({"session_id":"s1","project_path":"/work/web"})");
  ASSERT_EQ(first.status, 200U) << first;
  json session = json::parse(first.body);
  EXPECT_EQ(session["formatted_text"],
            "## Session Context for web\n\n### Current State\n"
            "\n### This Session's Memories\n- **[Decision] Use WAL**: WAL mode\n");
  EXPECT_EQ(session["session"]["source"], "startup");
  // Equal stamps mean this call created the context; the lifeboat below needs it to exist.
  EXPECT_EQ(session["session"]["created_at"], session["session"]["updated_at"]);
  EXPECT_EQ(session["session_memories"].size(), 1U);

  // A null summary is replaced by a fixed text, which is stored as well: the next session call
  // returns it as resume_context.
  EXPECT_EQ(
      h.post("/api/context/lifeboat", R"({"session_id":"s1","summary":null})"),
      (Reply{200, R"({"session_id":"s1","success":true,"summary":"Session context saved"})"}));
  Reply again = h.post("/api/context/session", R"({"session_id":"s1","project_path":"/work/web"})");
  EXPECT_EQ(json::parse(again.body)["session"]["resume_context"], "Session context saved");
  // The same creation time shows that the second call reused the stored context instead of
  // starting a new one.
  EXPECT_EQ(json::parse(again.body)["session"]["created_at"], session["session"]["created_at"]);
}

}  // namespace context_routes_test
}  // namespace ormelk::api
