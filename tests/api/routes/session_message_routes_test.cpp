// Session routes that need the database: appends, agent summaries, search,
// markers, cascading deletion and database failures.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "db/connection.hpp"
#include "support/session_harness.hpp"
#include "watcher/file_event.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;
using testing::SessionHarness;

const std::string kSession = "55604662-cf2a-4331-851a-ec234028f8ca";
const std::string kOther = "d6e0bada-1959-4eec-a9d2-0bfade768d8f";

class SessionDbRoutes : public ::testing::Test {
 protected:
  SessionHarness h{SessionHarness::Mode::Database};
  std::filesystem::path transcript;

  void SetUp() override {
    transcript = h.ingest_fixture(kSession + ".jsonl");
    h.ingest_fixture(kOther + ".jsonl");
  }
  void sql(const std::string& statement) {
    db::ConnectionGuard guard = h.db()->writer->lock();
    guard->exec(statement);
  }
  std::int64_t scalar(const std::string& statement) {
    db::ConnectionGuard guard = h.db()->writer->lock();
    SQLite::Statement s(guard.connection(), statement);
    return s.executeStep() ? s.getColumn(0).getInt64() : -999;
  }
  std::string text(const std::string& statement) {
    db::ConnectionGuard guard = h.db()->writer->lock();
    SQLite::Statement s(guard.connection(), statement);
    return s.executeStep() ? s.getColumn(0).getString() : "<none>";
  }
  std::string where_session() const { return " WHERE session_id = '" + kSession + "'"; }
  bool fts_intact() {
    db::ConnectionGuard guard = h.db()->writer->lock();
    return guard->tryExec(
               "INSERT INTO session_messages_fts(session_messages_fts) VALUES "
               "('integrity-check')") == SQLITE_OK;
  }
};

std::string message_json(const std::string& role, bool with_timestamp = true) {
  json m = {
      {"role", role},     {"has_code", false}, {"has_error", false}, {"has_file_changes", false},
      {"byte_offset", 0}, {"byte_length", 0},  {"sequence_num", 7},  {"content_preview", nullptr}};
  if (with_timestamp) m["timestamp"] = "2024-01-01T00:00:00+00:00";
  return m.dump();
}

TEST_F(SessionDbRoutes, AppendNumbersAfterTheLastMessage) {
  sql("UPDATE session_messages SET sequence_num = 41 WHERE id = (SELECT MAX(id) FROM "
      "session_messages" +
      where_session() + ")");
  const std::int64_t before =
      scalar("SELECT message_count FROM sessions WHERE id = '" + kSession + "'");
  const std::int64_t rows = scalar("SELECT COUNT(*) FROM session_messages" + where_session());
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(transcript));
  const std::string body = "{\"messages\":[" + message_json("user") + "," +
                           message_json("assistant") + "," + message_json("user") +
                           "],\"new_file_size\":" + std::to_string(size) +
                           ",\"new_file_modified\":\"m\"}";
  auto reply = h.call("POST", "/api/sessions/" + kSession + "/messages/append", body);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body,
            "{\"messages\":[{\"role\":\"user\",\"sequence_num\":42},{\"role\":"
            "\"assistant\",\"sequence_num\":43},{\"role\":\"user\",\"sequence_"
            "num\":44}],\"session_id\":\"" +
                kSession + "\",\"total_count\":" + std::to_string(before + 3) + "}");
  EXPECT_EQ(text("SELECT file_modified FROM sessions WHERE id = '" + kSession + "'"), "m");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages" + where_session() +
                   " AND content_preview IS NULL AND sequence_num >= 42"),
            3);
  EXPECT_TRUE(fts_intact());

  // The watcher's next pass over the unchanged file adds nothing.
  auto state = std::make_shared<watcher::WatcherState>();
  state->watch_roots[(h.dir() / "projects").string()] =
      watcher::WatchRoot{h.dir() / "projects", "claude_code"};
  state->store = store::SessionStore::db(h.db());
  h.runtime().block_on(watcher::process_file_event(transcript, state));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages" + where_session()), rows + 3);

  // A third message the reader refuses stores nothing.
  const std::string bad = "{\"messages\":[" + message_json("user") + "," + message_json("user") +
                          "," + message_json("user", false) +
                          "],\"new_file_size\":1,\"new_file_modified\":\"n\"}";
  auto refused = h.call("POST", "/api/sessions/" + kSession + "/messages/append", bad);
  EXPECT_EQ(refused.status, 422u);
  EXPECT_NE(refused.body.find("missing field `timestamp`"), std::string::npos) << refused.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages" + where_session()), rows + 3);
}

TEST_F(SessionDbRoutes, AppendIsAllOrNothing) {
  const std::int64_t rows = scalar("SELECT COUNT(*) FROM session_messages");
  sql("CREATE TRIGGER refuse_boom BEFORE INSERT ON session_messages WHEN new.role = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  const std::string body = "{\"messages\":[" + message_json("user") + "," + message_json("user") +
                           "," + message_json("boom") +
                           "],\"new_file_size\":1,\"new_file_modified\":\"n\"}";
  auto failed = h.call("POST", "/api/sessions/" + kSession + "/messages/append", body);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"error":"boom refused"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), rows);
  EXPECT_NE(text("SELECT file_modified FROM sessions WHERE id = '" + kSession + "'"), "n");

  auto unknown = h.call("POST", "/api/sessions/nope/messages/append", body);
  EXPECT_EQ(unknown.body, R"({"error":"FOREIGN KEY constraint failed"})");
  const std::string empty = R"({"messages":[],"new_file_size":1,"new_file_modified":"n"})";
  EXPECT_EQ(h.call("POST", "/api/sessions/nope/messages/append", empty).body,
            R"({"messages":[],"session_id":"nope","total_count":0})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), rows);
}

TEST_F(SessionDbRoutes, AgentSummaryCreatesThenUpdates) {
  const std::int64_t last =
      scalar("SELECT MAX(sequence_num) FROM session_messages" + where_session());
  const std::int64_t count =
      scalar("SELECT message_count FROM sessions WHERE id = '" + kSession + "'");
  const std::string target = "/api/sessions/" + kSession + "/agent-summary";
  auto created = h.call("POST", target,
                        R"({"agent_file_path":"/a.jsonl","input_tokens":1,"output_tokens":2,)"
                        R"("cache_read_tokens":3,"cache_creation_tokens":4,"model":"m1"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  json first = created.json();
  EXPECT_EQ(first["action"], "created");
  EXPECT_EQ(first["sequence_num"], last + 1);
  EXPECT_EQ(first["session_id"], kSession);

  auto updated = h.call("POST", target,
                        R"({"agent_file_path":"/a.jsonl","input_tokens":10,"output_tokens":20,)"
                        R"("cache_read_tokens":30,"cache_creation_tokens":-4})");
  json second = updated.json();
  EXPECT_EQ(second["action"], "updated");
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_TRUE(second["sequence_num"].is_null());
  EXPECT_EQ(text("SELECT input_tokens || '|' || cache_creation_tokens || '|' || quote(model) || "
                 "'|' || role || '|' || byte_length FROM session_messages WHERE tool_name = "
                 "'agent_summary'"),
            "10|-4|NULL|assistant|0");
  EXPECT_EQ(scalar("SELECT message_count FROM sessions WHERE id = '" + kSession + "'"), count);

  auto unknown = h.call("POST", "/api/sessions/nope/agent-summary",
                        R"({"agent_file_path":"/a.jsonl","input_tokens":1,"output_tokens":2,)"
                        R"("cache_read_tokens":3,"cache_creation_tokens":4})");
  EXPECT_EQ(unknown.status, 500u);
  EXPECT_EQ(unknown.body, R"({"error":"FOREIGN KEY constraint failed"})");
  EXPECT_EQ(h.call("POST", target, R"({"agent_file_path":"/a.jsonl","input_tokens":null})").status,
            422u);
}

TEST_F(SessionDbRoutes, SearchRanksAndToleratesBadExpressions) {
  sql("INSERT INTO session_messages (session_id, sequence_num, role, content_preview, "
      "search_content, timestamp) VALUES ('" +
      kSession +
      "', 900, 'user', 'p1', "
      "'zebra zebra zebra giraffe', 't1'), ('" +
      kSession +
      "', 901, 'user', NULL, "
      "'zebra and many other words that dilute the match for ranking', 't2')");
  auto reply = h.call("GET", "/api/sessions/" + kSession + "/search?q=zebra");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  json results = reply.json()["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["message_seq"], 900);
  EXPECT_EQ(results[0]["snippet"], "p1");
  EXPECT_TRUE(results[1]["snippet"].is_null());
  EXPECT_LT(results[0]["score"].get<double>(), results[1]["score"].get<double>());
  EXPECT_EQ(reply.body.find("\"total\""), std::string::npos);
  EXPECT_EQ(reply.body.rfind("{\"results\":[{\"message_seq\":", 0), 0u);

  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/search?q=zebra&limit=1")
                .json()["results"]
                .size(),
            1u);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/search?q=zebra&limit=0").body,
            R"({"results":[]})");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kOther + "/search?q=zebra").body, R"({"results":[]})");
  for (const char* q : {"%22unbalanced", "AND", "zebra%20NOT"}) {
    auto bad = h.call("GET", "/api/sessions/" + kSession + "/search?q=" + std::string(q));
    EXPECT_EQ(bad.status, 200u) << q;
    EXPECT_EQ(bad.body, R"({"results":[]})") << q;
  }
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/search").status, 400u);
}

TEST_F(SessionDbRoutes, MarkersListAndDelete) {
  sql("INSERT INTO session_markers (session_id, event_index, marker_type, label, description, "
      "created_at) VALUES ('" +
      kSession + "', 5, 'ship', 'L5', NULL, 'c5'), ('" + kSession +
      "', 2, 'bug', 'L2', 'd2', 'c2')");
  auto list = h.call("GET", "/api/sessions/" + kSession + "/markers");
  ASSERT_EQ(list.status, 200u) << list.body;
  json markers = list.json()["markers"];
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0]["event_index"], 2);
  EXPECT_TRUE(markers[1]["description"].is_null());
  EXPECT_EQ(list.body.rfind("{\"markers\":[{\"created_at\":", 0), 0u);
  EXPECT_EQ(h.call("GET", "/api/sessions/nope/markers").body, R"({"markers":[]})");

  const std::string id = std::to_string(markers[0]["id"].get<std::int64_t>());
  EXPECT_EQ(h.call("DELETE", "/api/markers/" + id).status, 204u);
  EXPECT_EQ(h.call("DELETE", "/api/markers/" + id).body, R"({"error":"Marker not found"})");
  EXPECT_EQ(h.call("DELETE", "/api/markers/-1").status, 404u);
  EXPECT_EQ(h.call("DELETE", "/api/markers/abc").status, 400u);

  sql("UPDATE session_markers SET event_index = 4294967296");
  auto out_of_range = h.call("GET", "/api/sessions/" + kSession + "/markers");
  EXPECT_EQ(out_of_range.status, 500u);
  EXPECT_NE(out_of_range.body.find("Failed to collect markers: "), std::string::npos);
}

TEST_F(SessionDbRoutes, DeleteCascadesAndKeepsContext) {
  const std::string s = "'" + kSession + "'";
  const std::string o = "'" + kOther + "'";
  const std::string project = text("SELECT project_id FROM sessions WHERE id = " + s);
  const std::string p = "'" + project + "'";
  sql("INSERT INTO memories (project_id, session_id, memory_type, title, content, extracted_at) "
      "VALUES (" +
      p + ", " + s + ", 'fact', 'm', 'c', 'x')");
  sql("INSERT INTO memory_embeddings (memory_id, embedding) SELECT id, x'00' FROM memories");
  sql("INSERT INTO skills (id, project_id, session_id, name, description, extracted_at) VALUES "
      "(1, " +
      p + ", " + s + ", 'mine', 'd', 'x'), (2, " + p + ", " + o + ", 'theirs', 'd', 'x')");
  sql("INSERT INTO skill_sessions (skill_id, session_id) VALUES (1, " + o + "), (2, " + s +
      "), (2, " + o + ")");
  sql("INSERT INTO skill_embeddings (skill_id, embedding) VALUES (1, x'00'), (2, x'00')");
  sql("INSERT INTO session_markers (session_id, event_index, marker_type, label, created_at) "
      "VALUES (" +
      s + ", 1, 'ship', 'l', 'c')");
  sql("INSERT INTO session_context (session_id, project_id, created_at, updated_at) VALUES (" + s +
      ", " + p + ", 'x', 'x')");

  ASSERT_EQ(h.call("DELETE", "/api/sessions/" + kSession).status, 204u);
  struct Case {
    std::string query;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM sessions WHERE id = " + s, 0},
      {"SELECT COUNT(*) FROM session_messages WHERE session_id = " + s, 0},
      {"SELECT COUNT(*) FROM memories", 0},
      {"SELECT COUNT(*) FROM memory_embeddings", 0},
      {"SELECT group_concat(id) FROM skills", 2},
      {"SELECT COUNT(*) FROM skill_embeddings", 1},
      {"SELECT COUNT(*) FROM skill_sessions", 1},
      {"SELECT COUNT(*) FROM session_markers", 0},
      {"SELECT COUNT(*) FROM session_context WHERE session_id = " + s, 1},
      {"SELECT COUNT(*) FROM projects WHERE id = " + p, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar(c.query), c.expected) << c.query;
  EXPECT_TRUE(fts_intact());
  for (const char* table : {"memories_fts", "skills_fts"}) {
    db::ConnectionGuard guard = h.db()->writer->lock();
    EXPECT_EQ(guard->tryExec(std::string("INSERT INTO ") + table + "(" + table +
                             ") VALUES ('integrity-check')"),
              SQLITE_OK)
        << table;
  }
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/markers").body, R"({"markers":[]})");
}

TEST_F(SessionDbRoutes, MessageContentOfStoredRanges) {
  const std::string target = "/api/sessions/" + kSession + "/messages/";
  std::int64_t seq = scalar("SELECT MIN(sequence_num) FROM session_messages" + where_session());
  const std::string row = "UPDATE session_messages SET ";
  const std::string which = where_session() + " AND sequence_num = " + std::to_string(seq);
  const auto size = std::filesystem::file_size(transcript);
  struct Case {
    std::string change;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"byte_length = 0", 200, R"({"raw":""})"},
      {"byte_offset = 1, byte_length = 4", 200, ""},
      {"byte_offset = " + std::to_string(size - 1) + ", byte_length = 2", 404,
       R"({"error":"Failed to read file: failed to fill whole buffer"})"},
      {"byte_offset = 0, byte_length = 9000000000000000000", 404,
       R"({"error":"Failed to read file: failed to fill whole buffer"})"},
      {"byte_length = -1", 500, R"({"error":"Task panicked"})"},
      {"byte_length = 'x'", 500, ""},
  };
  for (const Case& c : cases) {
    sql(row + c.change + which);
    auto reply = h.call("GET", target + std::to_string(seq) + "/content");
    EXPECT_EQ(reply.status, c.status) << c.change << " " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.change;
    }
    if (c.status == 200 && c.body.empty()) {
      EXPECT_TRUE(reply.json().contains("raw"));
    }
  }
  std::filesystem::remove(transcript);
  sql(row + "byte_offset = 0, byte_length = 2" + which);
  EXPECT_EQ(h.call("GET", target + std::to_string(seq) + "/content").body,
            R"x({"error":"Failed to read file: No such file or directory (os error 2)"})x");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/bytes").body,
            R"({"error":"Failed to read session file"})");
}

// Fails every statement after `budget` virtual-machine steps.
int interrupt_after(void* budget) {
  auto* left = static_cast<int*>(budget);
  return --*left < 0 ? 1 : 0;
}

TEST_F(SessionDbRoutes, StepFailureMidListAnswers500) {
  // Interrupts the reader after `budget` virtual-machine steps, for every
  // budget until the request gets through: each earlier one fails somewhere
  // in the resolution, the page or the count, and must answer 500.
  const std::vector<std::string> targets = {"/api/sessions?include_hidden=true",
                                            "/api/sessions/" + kSession + "/messages",
                                            "/api/sessions/limit"};
  for (const std::string& target : targets) {
    int failures = 0;
    for (int budget = 0;; ++budget) {
      int left = budget;
      {
        db::ConnectionGuard guard = h.db()->reader->lock();
        sqlite3_progress_handler(guard->getHandle(), 1, interrupt_after, &left);
      }
      auto reply = h.call("GET", target);
      {
        db::ConnectionGuard guard = h.db()->reader->lock();
        sqlite3_progress_handler(guard->getHandle(), 0, nullptr, nullptr);
      }
      if (reply.status == 200) break;
      ++failures;
      ASSERT_EQ(reply.status, 500u) << target << " " << budget;
      ASSERT_EQ(reply.body, R"({"error":"interrupted"})") << target << " " << budget;
      ASSERT_LT(budget, 100000) << target;
    }
    EXPECT_GT(failures, 0) << target;
  }
}

TEST_F(SessionDbRoutes, UnconvertibleRowsAreLeftOutOfListsButFailDetail) {
  sql("UPDATE sessions SET file_path = x'00' WHERE id = '" + kSession + "'");
  json page = h.call("GET", "/api/sessions").json();
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["sessions"].size(), 1u);
  EXPECT_EQ(page["sessions"][0]["id"], kOther);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession).status, 500u);

  sql("UPDATE session_messages SET has_code = 2 WHERE session_id = '" + kOther + "'");
  sql("UPDATE session_messages SET role = x'01' WHERE id = (SELECT MIN(id) FROM session_messages "
      "WHERE session_id = '" +
      kOther + "')");
  json messages = h.call("GET", "/api/sessions/" + kOther + "/messages").json();
  EXPECT_EQ(messages["messages"].size() + 1, messages["total"].get<std::size_t>());
  EXPECT_EQ(messages["messages"][0]["has_code"], true);
}

}  // namespace
}  // namespace ormelk::api
