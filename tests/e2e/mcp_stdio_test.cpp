// The service binary in MCP mode: a client talks JSON-RPC lines to its
// standard input and reads the answers from its standard output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "db/database.hpp"
#include "support/loopback_http.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mcp_stdio_test {

using nlohmann::json;
using ormelk::testing::run_process;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

// A hub address where nothing listens any more.
std::string closed_hub() {
  ormelk::testing::LoopbackHttpServer server(
      [](const ormelk::testing::LoopbackRequest&) { return ormelk::testing::LoopbackReply{}; });
  return server.url();
}

// The search tool's answer for "WAL" over the seeded memory.
constexpr const char* kSearchText =
    "Found 1 memories in project 'web' for query 'WAL':\n\n"
    "1. [Decision] Use WAL (confidence: 85%)\n   WAL mode\n   Tags: db\n\n";

// What a run of the server did while another connection held the write
// lock.
struct HeldRun {
  long answered_while_held = 0;
  bool ran_until_released = false;  // still running when the lock was freed
  ormelk::testing::ProcessResult result;
};

class McpStdio : public ::testing::Test {
 protected:
  void SetUp() override { write_file(config, "data_dir = \"" + (home / "data").string() + "\"\n"); }
  // A database with the project /work/web (web), its session s1 and one
  // memory, made before the binary opens it.
  void seed() {
    auto db = ormelk::db::open_database(home / "data" / "dovra.db");
    auto guard = ormelk::db::lock_connection(*db);
    guard->exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
        "('p1', 'web', '/work/web', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
        "INSERT INTO sessions (id, project_id, file_path, ai_tool, message_count, created_at, "
        "indexed_at) VALUES ('s1', 'p1', '/t/s1.jsonl', 'claude-code', 0, "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
        "INSERT INTO memories (project_id, session_id, memory_type, title, content, tags, "
        "confidence, extracted_at) VALUES ('p1', 's1', 'decision', 'Use WAL', 'WAL mode', "
        "'[\"db\"]', 0.85, '2026-01-01T00:00:00+00:00');");
  }
  ormelk::testing::ProcessResult run(const std::string& input,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{ORMELK_BINARY, "--mcp", "-c", config.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, env(), input);
  }
  std::map<std::string, std::string> env() const {
    // The model hub is a closed port on 127.0.0.1, so the model never loads.
    return {{"HOME", home.path().string()},
            {"DOVRA_DATA_DIR", ""},
            {"NO_COLOR", "1"},
            {"DOVRA_LOG", ""},
            {"HF_ENDPOINT", closed_hub()},
            {"HTTPS_PROXY", ""},
            {"https_proxy", ""},
            {"ALL_PROXY", ""},
            {"all_proxy", ""}};
  }

  // Runs the server on `input` while an outside connection holds the write
  // lock: until `answers` answers have come (at most 30 s), then for `hold`
  // more.
  HeldRun run_while_held(const std::string& input, std::chrono::seconds hold, long answers);

  TempDir home;
  std::filesystem::path config = home / "config.toml";
};

std::vector<json> lines(const std::string& out) {
  std::vector<json> parsed;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) parsed.push_back(json::parse(line));
  return parsed;
}

// A line that is not JSON, or not even UTF-8, is answered and the next one
// read.
TEST_F(McpStdio, PingHelloBadBytesAndANotification) {
  auto r =
      run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\nhello\n\"\xFF\"\n"
          "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,"
            "\"message\":\"Invalid JSON: expected value at line 1 column 1\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,"
            "\"message\":\"Invalid JSON: line is not valid UTF-8 at line 1 column 2\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_NE(r.err.find("Starting MCP server (stdio mode)"), std::string::npos) << r.err;
}

TEST_F(McpStdio, WriteFailureEndsTheRunWithStatus1) {
  const std::string command =
      std::string("exec '") + ORMELK_BINARY + "' --mcp -c '" + config.string() + "' > /dev/full";
  auto r = run_process({"/bin/sh", "-c", command}, env(),
                       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("MCP server error: Failed to write: No space left on device"),
            std::string::npos)
      << r.err;
}

TEST_F(McpStdio, AClientInitializesListsAndCallsEveryTool) {
  seed();
  std::vector<json> requests = {
      {{"jsonrpc", "2.0"},
       {"id", 1},
       {"method", "initialize"},
       {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}}}},
      {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
      {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}},
  };
  const std::vector<std::pair<std::string, json>> calls = {
      {"dovra_search_memories", {{"project_path", "/work/web"}, {"query", "WAL"}}},
      {"dovra_get_project_context", {{"project_path", "/work/web"}}},
      {"dovra_get_recent_memories", {{"project_path", "/work/web"}}},
      {"dovra_get_session_context", {{"session_id", "s1"}, {"project_path", "/work/web"}}},
      {"dovra_save_lifeboat", {{"session_id", "s1"}, {"summary", "halfway"}}},
  };
  int id = 10;
  for (const auto& [name, arguments] : calls) {
    requests.push_back({{"jsonrpc", "2.0"},
                        {"id", id++},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}});
  }
  std::string input;
  for (const json& request : requests) input += request.dump() + "\n";

  // No model can be fetched: the search falls back to full-text search.
  auto r = run(input, {"--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto answers = lines(r.out);
  ASSERT_EQ(answers.size(), 2U + calls.size()) << r.out;
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "ormelk");
  ASSERT_EQ(answers[1]["result"]["tools"].size(), 5U);
  EXPECT_EQ(answers[1]["result"]["tools"][4]["name"], "dovra_save_lifeboat");

  auto text = [&](std::size_t i) {
    EXPECT_FALSE(answers[i]["result"].contains("isError")) << answers[i].dump();
    return answers[i]["result"]["content"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(text(2), kSearchText);
  EXPECT_EQ(text(3),
            "Project Context for 'web' (1 memories):\n\n## Key Decisions\n"
            "- **Use WAL**: WAL mode\n\n");
  EXPECT_EQ(text(4),
            "Found 1 memories from last 3 sessions in project 'web':\n\n"
            "1. [Decision] Use WAL (confidence: 85%)\n   WAL mode\n\n");
  EXPECT_EQ(text(5),
            "## Session Context for web\n\n### Current State\n"
            "\n### This Session's Memories\n- **[Decision] Use WAL**: WAL mode\n");
  EXPECT_EQ(text(6), "Lifeboat saved successfully for session s1.\n\nResume context: halfway");
  EXPECT_NE(r.err.find("Hybrid search failed, falling back to FTS5: "), std::string::npos);

  // What the tools wrote is in the database the HTTP service shares.
  auto db = ormelk::db::open_database(home / "data" / "dovra.db");
  auto guard = ormelk::db::lock_connection(*db);
  SQLite::Statement s(guard.connection(),
                      "SELECT resume_context, (SELECT access_count FROM memories) "
                      "FROM session_context WHERE session_id = 's1'");
  ASSERT_TRUE(s.executeStep());
  EXPECT_EQ(s.getColumn(0).getString(), "halfway");
  EXPECT_EQ(s.getColumn(1).getInt64(), 3);  // search, project context, session context
}

// One "tools/call" line, without its line feed.
std::string call(int id, const std::string& name, const json& arguments) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", arguments}}}}
      .dump();
}

std::int64_t access_count(const std::filesystem::path& database) {
  auto db = ormelk::db::open_database(database);
  auto guard = ormelk::db::lock_connection(*db);
  SQLite::Statement s(guard.connection(), "SELECT access_count FROM memories");
  return s.executeStep() ? s.getColumn(0).getInt64() : -1;
}

HeldRun McpStdio::run_while_held(const std::string& input, std::chrono::seconds hold,
                                 long answers) {
  SQLite::Database outside((home / "data" / "dovra.db").string(), SQLite::OPEN_READWRITE);
  outside.exec("BEGIN IMMEDIATE");
  std::vector<std::string> argv{ORMELK_BINARY, "--mcp", "-c", config.string()};
  ormelk::testing::ChildProcess mcp(argv, env(), input);
  const auto answered = [&] {
    const std::string out = mcp.out();
    return static_cast<long>(std::count(out.begin(), out.end(), '\n'));
  };
  // A loaded machine may take a while to start the server.
  const auto start_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered() < answers && std::chrono::steady_clock::now() < start_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  HeldRun run;
  run.answered_while_held = answered();
  std::this_thread::sleep_for(hold);
  run.ran_until_released = !mcp.wait(std::chrono::milliseconds(0));
  outside.exec("ROLLBACK");
  run.result.status = mcp.wait().value_or(-1);
  run.result.out = mcp.out();
  run.result.err = mcp.err();
  return run;
}

// Another process holds the write lock (the service storing a very large
// transcript, say): the server still starts, answers a ping and a search
// while the lock is held, and its writes wait for the lock instead of
// failing, with one log line for each write that found it held: the
// lifeboat's, and the search's access count unless the lifeboat's write was
// already waiting when the count's first try came.
TEST_F(McpStdio, StartsAndAnswersWhileAnotherProcessHoldsTheWriteLock) {
  seed();
  {
    SQLite::Database c((home / "data" / "dovra.db").string(), SQLite::OPEN_READWRITE);
    c.exec(
        "INSERT INTO session_context (session_id, project_id, created_at, updated_at) VALUES "
        "('s1', 'p1', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }
  const HeldRun run = run_while_held(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n" +
          call(2, "dovra_search_memories", {{"project_path", "/work/web"}, {"query", "WAL"}}) +
          "\n" + call(3, "dovra_save_lifeboat", {{"session_id", "s1"}, {"summary", "halfway"}}) +
          "\n",
      std::chrono::seconds(2), 2);

  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.answered_while_held, 2) << run.result.out;
  auto answers = lines(run.result.out);
  ASSERT_EQ(answers.size(), 3u) << run.result.out;
  EXPECT_EQ(answers[0].dump(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"], kSearchText);
  EXPECT_EQ(answers[2]["result"]["content"][0]["text"],
            "Lifeboat saved successfully for session s1.\n\nResume context: halfway");
  const std::string& err = run.result.err;
  const std::string waiting = "Database is locked by another process";
  std::size_t logged = 0;
  for (std::size_t at = err.find(waiting); at != std::string::npos;
       at = err.find(waiting, at + 1)) {
    ++logged;
  }
  EXPECT_GE(logged, 1u) << err;
  EXPECT_LE(logged, 2u) << err;
  EXPECT_EQ(access_count(home / "data" / "dovra.db"), 1);
}

// Another process holds the write lock for 2 s after the answers: the
// search and the project context answer while it is held, and the input
// ends; the server writes the access counts of both answers once the lock
// is free, and only then exits.
TEST_F(McpStdio, AccessCountsOfAnswersWhileAnotherProcessWritesAreKept) {
  seed();
  const HeldRun run = run_while_held(
      call(1, "dovra_search_memories", {{"project_path", "/work/web"}, {"query", "WAL"}}) + "\n" +
          call(2, "dovra_get_project_context", {{"project_path", "/work/web"}}) + "\n",
      std::chrono::seconds(2), 2);

  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.answered_while_held, 2) << run.result.out;
  EXPECT_TRUE(run.ran_until_released) << run.result.err;
  auto answers = lines(run.result.out);
  ASSERT_EQ(answers.size(), 2u) << run.result.out;
  EXPECT_EQ(answers[0]["result"]["content"][0]["text"], kSearchText);
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"],
            "Project Context for 'web' (1 memories):\n\n## Key Decisions\n"
            "- **Use WAL**: WAL mode\n\n");
  EXPECT_EQ(access_count(home / "data" / "dovra.db"), 2);
}

}  // namespace mcp_stdio_test
