// The status of a request that cannot be served, through the whole router:
// a client's mistake answers a 4xx naming it and changes nothing (over the
// database and over the in-memory store); a statement that fails answers 500
// with the database's text, never an empty success.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "api/routes/build_router.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"
#include "db/test_db.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/memory_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace error_statuses_test {

using nlohmann::json;

std::string error_body(const std::string& text) { return json{{"error", text}}.dump(); }

const std::string kMessage =
    R"({"role":"user","has_code":false,"has_error":false,"has_file_changes":false,)"
    R"("byte_offset":0,"byte_length":1,"timestamp":"t"})";
const std::string kAgentSummary =
    R"({"agent_file_path":"/a.jsonl","input_tokens":1,"output_tokens":2,)"
    R"("cache_read_tokens":0,"cache_creation_tokens":0})";

// The whole router over a database holding project "p" (folder /work/p),
// its session "s" and one memory, or over an in-memory store holding a
// project of that folder.
class Service {
 public:
  explicit Service(bool database) {
    if (database) {
      db_ = db::open_database(dir_ / "dovra.db");
      db::ConnectionGuard guard = db_->writer->lock();
      testing::add_project(guard.connection(), "p");
      testing::add_session(guard.connection(), "s", "p");
      testing::add_memory(guard.connection(), {.project = "p", .session = "s"});  // id 1
    } else {
      memory_ = std::make_shared<ephemeral::EphemeralStore>(100, 1000);
      memory_->get_or_create_ephemeral_project("/work/p", "name-p");
    }
    AppState state{
        dir_ / "config.toml",
        std::nullopt,
        runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
        runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
        ormelk::testing::test_ai_queue(),
        database ? store::SessionStore::db(db_) : store::SessionStore::ephemeral(memory_)};
    router_ = std::make_unique<Router>(
        build_router(std::move(state), HostNames{"127.0.0.1", "testhost"}));
  }

  std::pair<unsigned, std::string> call(const std::string& method, const std::string& target,
                                        const std::string& body) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers.emplace_back("Host", "127.0.0.1");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    HttpResponse response = runtime_.block_on(router_->handle(std::move(request)));
    return {response.status, response.body};
  }

  // Column 0 of every row, as text.
  std::size_t projects_in_memory() const { return memory_->list_ephemeral_projects().size(); }
  std::vector<std::string> rows(const std::string& sql) {
    db::ConnectionGuard guard = db_->writer->lock();
    return db::test::column0(guard.connection(), sql);
  }
  // Runs `sql` on a connection of its own, as another process would: the
  // service's connections still hold the schema from before.
  void exec_elsewhere(const std::string& sql) {
    SQLite::Database other((dir_ / "dovra.db").string(), SQLite::OPEN_READWRITE);
    other.exec(sql);
  }

 private:
  testing::TempDir dir_;
  runtime::Runtime runtime_{2};
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<ephemeral::EphemeralStore> memory_;
  std::unique_ptr<Router> router_;
};

struct Answer {
  unsigned status;
  std::string body;  // empty: not compared
};

struct Case {
  const char* method;
  std::string target;
  std::string body;
  Answer database;
  Answer in_memory;
};

TEST(ClientMistakes, AreRefusedWithTheirOwnStatus) {
  const std::string allowed = " (allowed: new, low, high, removed)";
  const std::string memory = "/api/memories/1";
  const Case cases[] = {
      {"POST",
       "/api/projects",
       R"({"name":"again","folder_path":"/work/p"})",
       {409, error_body("Project already exists for path: /work/p")},
       {200, ""}},  // the folder's project, as every create answers in memory
      {"POST",
       "/api/sessions/nope/messages/append",
       R"({"messages":[)" + kMessage + R"(],"new_file_size":5,"new_file_modified":"m"})",
       {404, error_body("Session not found")},
       {501, error_body("Not available in ephemeral mode")}},
      {"POST",
       "/api/sessions/nope/messages/append",
       R"({"messages":[],"new_file_size":5,"new_file_modified":"m"})",
       {404, error_body("Session not found")},
       {501, error_body("Not available in ephemeral mode")}},
      {"POST",
       "/api/sessions/nope/agent-summary",
       kAgentSummary,
       {404, error_body("Session not found")},
       {501, error_body("Not available in ephemeral mode")}},
      {"PATCH",
       memory,
       R"({"state":"archived"})",
       {422, error_body("Invalid state: archived" + allowed)},
       {404, error_body("Not found")}},
      {"PATCH",
       memory,
       R"({"confidence":0.1,"state":"HIGH"})",
       {422, error_body("Invalid state: HIGH" + allowed)},
       {404, error_body("Not found")}},
      {"POST",
       "/api/ai/export/merge",
       R"({"format":"Raw","partial_results":["a"]})",
       {400, error_body("Unknown format: Raw")},
       {400, error_body("Unknown format: Raw")}},
      {"POST",
       "/api/ai/export/chunk",
       R"({"format":"pdf","chunk_content":"c","chunk_index":0,"total_chunks":1,)"
       R"("is_first":true,"is_last":true,"target_output_chars":10})",
       {400, error_body("Unknown format: pdf")},
       {400, error_body("Unknown format: pdf")}},
  };
  for (bool database : {true, false}) {
    Service service(database);
    for (const Case& c : cases) {
      const Answer& want = database ? c.database : c.in_memory;
      auto [status, body] = service.call(c.method, c.target, c.body);
      EXPECT_EQ(status, want.status) << (database ? "db " : "memory ") << c.method << " "
                                     << c.target << " " << c.body << ": " << body;
      if (!want.body.empty()) {
        EXPECT_EQ(body, want.body) << c.method << " " << c.target;
      }
    }
    if (!database) {
      EXPECT_EQ(service.projects_in_memory(), 1u);
      continue;
    }
    // Nothing of the refused requests was stored.
    EXPECT_EQ(service.rows("SELECT name FROM projects"), std::vector<std::string>{"name-p"});
    EXPECT_EQ(service.rows("SELECT COUNT(*) FROM session_messages"), std::vector<std::string>{"0"});
    EXPECT_EQ(service.rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"1"});
    EXPECT_EQ(service.rows("SELECT state || '|' || confidence FROM memories"),
              std::vector<std::string>{"new|0.8"});
  }
}

// A table broken behind the service's back (renamed by another connection)
// fails the statement: the route answers 500 with SQLite's text instead of
// an empty list or "nothing to do".
TEST(FailedStatements, AnswerTheDatabaseError) {
  struct Case {
    const char* method;
    const char* target;
    const char* table;
    std::string before;  // the answer while the table is there
    std::string failed;
  } cases[] = {
      {"POST", "/api/embeddings/backfill", "memory_embeddings",
       R"({"backfilled":0,"message":"All memories already have embeddings"})",
       error_body("Failed to query: no such table: memory_embeddings")},
      {"GET", "/api/ai/pending-sessions", "projects", R"({"sessions":[]})",
       error_body("no such table: projects")},
  };
  for (const Case& c : cases) {
    Service service(true);
    service.rows("DELETE FROM memories");  // nothing to embed
    auto [status, body] = service.call(c.method, c.target, "");
    EXPECT_EQ(status, 200u) << c.target << ": " << body;
    EXPECT_EQ(body, c.before) << c.target;
    service.exec_elsewhere(std::string("ALTER TABLE ") + c.table + " RENAME TO gone");
    std::tie(status, body) = service.call(c.method, c.target, "");
    EXPECT_EQ(status, 500u) << c.target << ": " << body;
    EXPECT_EQ(body, c.failed) << c.target;
  }
}

}  // namespace error_statuses_test
}  // namespace ormelk::api
