// The five tools through the dispatch, on a small fixture database.
#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "db/test_db.hpp"
#include "embeddings/embedding_model.hpp"
#include "support/context_seed.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::mcp {
namespace {

using nlohmann::json;
using ormelk::testing::ContextSeed;

// A comparable and printable copy of a tool's answer, so that one EXPECT_EQ checks the text and
// the error flag together. The flag defaults to false, so Result{text} expects a plain answer.
struct Result {
  std::string text;
  bool is_error = false;
  friend bool operator==(const Result&, const Result&) = default;
};
// GoogleTest uses this to print both sides when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Result& r) {
  return out << (r.is_error ? "error: " : "plain: ") << r.text;
}

class McpTools : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so changes a test makes through its seed
  // do not carry over in this member.
  ContextSeed seed;
  // The searches run without the sentence model: its load is tried once,
  // here on the test's own thread, against a hub on a closed loopback port
  // (nothing leaves the machine), so no search starts it in the background.
  static void SetUpTestSuite() {
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
    (void)embeddings::get_embedding_model();
  }
  void SetUp() override {
    seed.session("s1", "2026-01-01T00:00:00+00:00");
    // The expected texts below are built from these values; the confidence 0.85, for example, is
    // shown as 85%.
    seed.memory({.type = "decision",
                 .title = "Use WAL",
                 .content = "WAL mode",
                 .context = std::string("db setup"),
                 .tags = R"(["db"])",
                 .confidence = 0.85});
  }
  Result call(const std::string& name, json arguments) {
    CallToolResult r = call_mcp_tool(name, std::move(arguments), seed.db());
    return {r.text, r.is_error};
  }
};

TEST_F(McpTools, RefuseArgumentsThatDoNotFitTheirRecord) {
  struct Case {
    const char* tool;
    json arguments;
    std::string text;
  };
  // The reader's message comes back behind "Invalid parameters: " and with the error flag set. The
  // lifeboat array has three elements for a tool that takes two, so its length is what is refused.
  const std::vector<Case> cases = {
      {"dovra_get_project_context", json::object(),
       "Invalid parameters: missing field `project_path`"},
      {"dovra_get_project_context", nullptr,
       "Invalid parameters: invalid type: null, expected struct GetProjectContextParams"},
      {"dovra_get_recent_memories", json{{"project_path", "/work/web"}, {"sessions", -1}},
       "Invalid parameters: sessions: invalid value: integer `-1`, expected u64"},
      {"dovra_get_session_context", json{{"project_path", "/work/web"}},
       "Invalid parameters: missing field `session_id`"},
      {"dovra_save_lifeboat", json::array({"s", "x", 1}),
       "Invalid parameters: invalid length 3, expected fewer elements in array"},
      {"dovra_search_memories", json{{"tags", "db"}},
       "Invalid parameters: tags: invalid type: string \"db\", expected a sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.tool, c.arguments), (Result{c.text, true})) << c.tool;
  }
  // An unknown name is refused by the dispatch itself, so the parameter prefix is absent.
  EXPECT_EQ(call("dovra_nothing", json::object()), (Result{"Unknown tool: dovra_nothing", true}));
}

TEST_F(McpTools, AnswerPlainlyWhenTheProjectIsUnknown) {
  const std::string none = "No Dovra project found for path: /nowhere";
  // An unknown project is a plain answer, not an error. The path is given by position here, which
  // the tools accept as well as an object.
  EXPECT_EQ(call("dovra_get_project_context", json::array({"/nowhere"})), (Result{none}));
  EXPECT_EQ(call("dovra_get_recent_memories", json{{"project_path", "/nowhere"}}), (Result{none}));
  EXPECT_EQ(
      call("dovra_get_session_context", json{{"session_id", "x"}, {"project_path", "/nowhere"}}),
      (Result{none}));
  EXPECT_EQ(
      call("dovra_search_memories", json{{"project_path", "/nowhere"}}),
      (Result{none + "\n\nTo use memory search, first add this project to Dovra desktop app."}));
  // Asking for a session context can create its row, as EachToolAnswersItsText relies on; with an
  // unknown project it must leave none behind.
  EXPECT_TRUE(seed.column("SELECT session_id FROM session_context").empty());
}

TEST_F(McpTools, MissingProjectPathMeansTheWorkingFolder) {
  ormelk::testing::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Read back after the change rather than taken from dir.path(), because the system may report
  // the folder with symbolic links resolved, and the answer names it in that form.
  const std::string cwd = std::filesystem::current_path().string();
  // Runs while no project has this folder, so it must fail to find one; the update below then
  // moves the fixture's project here for the second call.
  Result search = call("dovra_search_memories", json::object());
  seed.exec("UPDATE projects SET folder_path = '" + cwd + "' WHERE id = 'p1'");
  Result found = call("dovra_get_session_context", json{{"session_id", "s1"}});
  // The working folder belongs to the whole process, so it is put back before the checks and
  // before `dir` goes out of scope.
  std::filesystem::current_path(previous);
  // Only the first line is compared, as the search adds a hint about adding the project after it.
  EXPECT_EQ(search.text.substr(0, search.text.find('\n')),
            "No Dovra project found for path: " + cwd);
  EXPECT_EQ(found.text.substr(0, found.text.find('\n')), "## Session Context for web");
}

TEST_F(McpTools, EachToolAnswersItsText) {
  // A query of blanks counts as none, so this browses. The search prints the context and tags of a
  // memory, which the recent memories further down leave out.
  EXPECT_EQ(call("dovra_search_memories", json{{"project_path", "/work/web"}, {"query", " "}}),
            (Result{"Found 1 memories in project 'web':\n\n"
                    "1. [Decision] Use WAL (confidence: 85%)\n   WAL mode\n   Context: db setup\n"
                    "   Tags: db\n\n"}));
  // The slash at the end of the path does not keep the project from being found.
  EXPECT_EQ(call("dovra_get_project_context", json{{"project_path", "/work/web/"}}),
            (Result{"Project Context for 'web' (1 memories):\n\n## Key Decisions\n"
                    "- **Use WAL**: WAL mode\n\n"}));
  // A limit of 0 finds nothing, and the 3 in the text is the default number of sessions.
  EXPECT_EQ(call("dovra_get_recent_memories", json{{"project_path", "/work/web"}, {"limit", 0}}),
            (Result{"No memories extracted from recent 3 sessions in project 'web'."}));
  EXPECT_EQ(call("dovra_get_recent_memories", json{{"project_path", "/work/web"}, {"sessions", 0}}),
            (Result{"No sessions found for project 'web'."}));
  // By position the 5 is the number of sessions and the 10 the limit, as "last 5 sessions" shows.
  EXPECT_EQ(call("dovra_get_recent_memories", json::array({"/work/web", 5, 10})),
            (Result{"Found 1 memories from last 5 sessions in project 'web':\n\n"
                    "1. [Decision] Use WAL (confidence: 85%)\n   WAL mode\n\n"}));
  // Search and project context counted one access each; recent memories none.
  EXPECT_EQ(seed.column("SELECT access_count FROM memories"), std::vector<std::string>{"2"});

  // The order of the next calls matters. There is no session context yet, so saving fails with a
  // plain answer; the get call after it creates one, and only then does the same save succeed.
  EXPECT_EQ(call("dovra_save_lifeboat", json{{"session_id", "s1"}}),
            (Result{"No session context found for session s1. Cannot save lifeboat."}));
  EXPECT_EQ(
      call("dovra_get_session_context", json{{"session_id", "s1"}, {"project_path", "/work/web"}}),
      (Result{"## Session Context for web\n\n### Current State\n"
              "\n### This Session's Memories\n- **[Decision] Use WAL**: WAL mode\n"}));
  EXPECT_EQ(
      call("dovra_save_lifeboat", json{{"session_id", "s1"}, {"summary", "halfway"}, {"x", 1}}),
      (Result{"Lifeboat saved successfully for session s1.\n\nResume context: halfway"}));
  // Reads the context again to show that the summary was stored and not merely echoed by the save.
  Result after =
      call("dovra_get_session_context", json{{"session_id", "s1"}, {"project_path", "/work/web"}});
  EXPECT_NE(after.text.find("**Resume Context:** halfway\n"), std::string::npos) << after;
}

// The search's answer names what was searched: a query past the bound of a
// search query is named cut to it, never whole.
TEST_F(McpTools, SearchNamesTheCutQuery) {
  // Numbered words from `first` up to but not including `last`: words(0, 3) gives "w0 w1 w2".
  auto words = [](int first, int last) {
    std::string out;
    for (int i = first; i < last; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
    return out;
  };
  struct Case {
    const char* name;
    std::string query;
    std::string named;
  };
  // Two bounds apply, 64 words and 2048 bytes. The 100 numbered words take 389 bytes, so only the
  // word count cuts them. The 2000 a's and 100 b's make 2101 bytes and lose the whole second word,
  // while a single word with no space to cut at is cut inside, at byte 2048.
  const Case cases[] = {
      {"within the bound", "  " + words(0, 3) + " \n", words(0, 3)},
      {"past 64 words", words(0, 100), words(0, 64)},
      {"one word past 2 KiB", std::string(10 << 20, 'q'), std::string(2048, 'q')},
      {"words past 2 KiB", std::string(2000, 'a') + " " + std::string(100, 'b'),
       std::string(2000, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r =
        call("dovra_search_memories", json{{"project_path", "/work/web"}, {"query", c.query}});
    // A cut query is still a normal search that finds nothing; passing the bound is not an error.
    EXPECT_FALSE(r.is_error) << r;
    EXPECT_EQ(r.text, "No memories found for query '" + c.named + "' in project 'web'.");
  }
}

// The project look-up waits for a reader within the search's budget too, and
// a wait past it fails as a stopped search.
TEST_F(McpTools, ASearchThatWaitsForAReaderPastItsBudgetFailsAsStopped) {
  seed.db()->search_budget = std::chrono::milliseconds(30);
  // Lives until the end of the test, so both calls below meet the same held readers.
  db::test::HeldReaders held(*seed.db());
  const std::string stopped = "Search stopped: it ran longer than its time budget of 30 ms";
  // The project exists, so the failure comes from the waiting. The prefix tells the two ways
  // apart: "Search failed" with a query, "Browse failed" without one.
  EXPECT_EQ(call("dovra_search_memories", json{{"project_path", "/work/web"}, {"query", "WAL"}}),
            (Result{"Search failed: " + stopped, true}));
  EXPECT_EQ(call("dovra_search_memories", json{{"project_path", "/work/web"}}),
            (Result{"Browse failed: " + stopped, true}));
}

}  // namespace
}  // namespace ormelk::mcp
