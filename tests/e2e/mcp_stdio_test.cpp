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

// Another process's hold on the write lock (the service storing a very large
// transcript, say), taken by a connection of the test.
struct HeldLock {
  explicit HeldLock(const std::filesystem::path& database)
      : connection(database.string(), SQLite::OPEN_READWRITE) {
    connection.exec("BEGIN IMMEDIATE");
  }
  void release() { connection.exec("ROLLBACK"); }
  SQLite::Database connection;
};

// The line a write writes when it starts waiting for another process's lock.
constexpr const char* kWaiting = "Database is locked by another process";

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
  std::vector<std::string> argv() const { return {ORMELK_BINARY, "--mcp", "-c", config.string()}; }
  ormelk::testing::ProcessResult run(const std::string& input,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = argv();
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process(args, env(), input);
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
  std::filesystem::path database() const { return home / "data" / "dovra.db"; }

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

// The answers the server has written so far, once there are `answers` of
// them or after 30 s (a loaded machine may take a while to start it).
long wait_for_answers(const ormelk::testing::ChildProcess& mcp, long answers) {
  const auto answered = [&] {
    const std::string out = mcp.out();
    return static_cast<long>(std::count(out.begin(), out.end(), '\n'));
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered() < answers && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answered();
}

// The access count of the seeded memory, once it is `expected` or after
// 30 s.
std::int64_t wait_for_access_count(const std::filesystem::path& database, std::int64_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access_count(database) != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return access_count(database);
}

// The server still starts while another process holds the write lock,
// answers a ping and a search, and its writes wait for the lock instead of
// failing, with one log line for each write that found it held: the
// lifeboat's, and the search's access count unless the lifeboat's write was
// already waiting when the count's first try came.
TEST_F(McpStdio, StartsAndAnswersWhileAnotherProcessHoldsTheWriteLock) {
  seed();
  {
    SQLite::Database c(database().string(), SQLite::OPEN_READWRITE);
    c.exec(
        "INSERT INTO session_context (session_id, project_id, created_at, updated_at) VALUES "
        "('s1', 'p1', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }
  HeldLock lock(database());
  ormelk::testing::ChildProcess mcp(
      argv(), env(),
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n" +
          call(2, "dovra_search_memories", {{"project_path", "/work/web"}, {"query", "WAL"}}) +
          "\n" + call(3, "dovra_save_lifeboat", {{"session_id", "s1"}, {"summary", "halfway"}}) +
          "\n");
  EXPECT_EQ(wait_for_answers(mcp, 2), 2) << mcp.err();
  EXPECT_TRUE(mcp.wait_for_stderr(kWaiting)) << mcp.err();
  EXPECT_EQ(wait_for_answers(mcp, 2), 2) << "the lifeboat answered while the lock was held";
  lock.release();
  const std::optional<int> status = mcp.wait();
  ASSERT_EQ(status, 0) << mcp.err();

  auto answers = lines(mcp.out());
  ASSERT_EQ(answers.size(), 3u) << mcp.out();
  EXPECT_EQ(answers[0].dump(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"], kSearchText);
  EXPECT_EQ(answers[2]["result"]["content"][0]["text"],
            "Lifeboat saved successfully for session s1.\n\nResume context: halfway");
  const std::string err = mcp.err();
  std::size_t logged = 0;
  for (std::size_t at = err.find(kWaiting); at != std::string::npos;
       at = err.find(kWaiting, at + 1)) {
    ++logged;
  }
  EXPECT_GE(logged, 1u) << err;
  EXPECT_LE(logged, 2u) << err;
  EXPECT_EQ(err.find("Dropped "), std::string::npos) << err;
  EXPECT_EQ(access_count(database()), 1);
}

// The search and the project context answer while another process holds
// the write lock; their access counts wait in the background and are both
// written once the lock is free.
TEST_F(McpStdio, AccessCountsOfAnswersWhileAnotherProcessWritesAreKept) {
  seed();
  HeldLock lock(database());
  ormelk::testing::ChildProcess mcp(
      argv(), env(),
      call(1, "dovra_search_memories", {{"project_path", "/work/web"}, {"query", "WAL"}}) + "\n" +
          call(2, "dovra_get_project_context", {{"project_path", "/work/web"}}) + "\n",
      /*keep_stdin_open=*/true);
  ASSERT_EQ(wait_for_answers(mcp, 2), 2) << mcp.err();
  ASSERT_TRUE(mcp.wait_for_stderr(kWaiting)) << mcp.err();
  lock.release();
  EXPECT_EQ(wait_for_access_count(database(), 2), 2) << mcp.err();
  mcp.close_stdin();
  ASSERT_EQ(mcp.wait(), 0) << mcp.err();

  auto answers = lines(mcp.out());
  ASSERT_EQ(answers.size(), 2u) << mcp.out();
  EXPECT_EQ(answers[0]["result"]["content"][0]["text"], kSearchText);
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"],
            "Project Context for 'web' (1 memories):\n\n## Key Decisions\n"
            "- **Use WAL**: WAL mode\n\n");
  EXPECT_EQ(mcp.err().find("Dropped "), std::string::npos) << mcp.err();
}

// Input ends while another process keeps holding the write lock (a coding
// tool closing its MCP server): the server waits only briefly for the lock,
// then drops the queued count, says so, and exits normally while the lock
// is still held.
TEST_F(McpStdio, AtTheEndOfInputAHeldLockDropsTheCountsWithAWarning) {
  seed();
  HeldLock lock(database());
  ormelk::testing::ChildProcess mcp(
      argv(), env(),
      call(1, "dovra_search_memories", {{"project_path", "/work/web"}, {"query", "WAL"}}) + "\n");
  const std::optional<int> status = mcp.wait();
  ASSERT_EQ(status, 0) << mcp.err();
  const std::string err = mcp.err();
  EXPECT_NE(err.find("Dropped 1 access counts (1 memories): another process still held the "
                     "database lock at the end"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARN"), std::string::npos) << err;
  auto answers = lines(mcp.out());
  ASSERT_EQ(answers.size(), 1u) << mcp.out();
  EXPECT_EQ(answers[0]["result"]["content"][0]["text"], kSearchText);
  lock.release();
  EXPECT_EQ(access_count(database()), 0);
}

}  // namespace mcp_stdio_test
