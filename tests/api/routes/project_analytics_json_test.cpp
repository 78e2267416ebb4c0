// GET /api/projects/:id/analytics over a small project whose figures are
// worked out by hand below.
#include <gtest/gtest.h>

#include <string>

#include "support/project_harness.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::ProjectHarness;

// Project p:
//   s1 2025-03-10T09:00Z, 60000 ms: user (in 10); assistant claude-a with a
//      tool and an error (in 100, out 50, cache 5/7); user tool result.
//   s2 2025-03-10T15:00Z, 60000 ms: user (in 1, out 2); assistant claude-b
//      (in 20, out 30, cache read 11).
//   s3 2025-03-11T23:30+02:00 (UTC day 2025-03-11), no duration: assistant
//      claude-a with an error (in 3, out 4).
//   s4 2025-03-09T08:00Z, 5000 ms, no messages.
//   s6 "not a time", 700 ms: user (in 9): in the totals, on no day.
//   s5 hidden, and session o of project q: counted nowhere.
class ProjectAnalytics : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture and runs this before each test, so a test may hide sessions or
  // drop tables without affecting the others. The rows must agree with the table above the class
  // and with kGolden: changing one figure here changes totals, session metrics and daily rows
  // there.
  void SetUp() override {
    h.add_project("p", "/w/p", "2025-01-01T00:00:00+00:00");
    h.add_project("q", "/w/q", "2025-01-01T00:00:00+00:00");
    session("s1", "p", "2025-03-10T09:00:00+00:00", "60000", 0);
    session("s2", "p", "2025-03-10T15:00:00+00:00", "60000", 0);
    // 23:30+02:00 is 21:30 UTC, so the UTC day stays 2025-03-11. The missing duration must show as
    // null in the session metrics but add 0 to the day's duration.
    session("s3", "p", "2025-03-11T23:30:00+02:00", "NULL", 0);
    // A session without messages still makes its day active and gives it zero token figures, but
    // no entry in daily_errors.
    session("s4", "p", "2025-03-09T08:00:00+00:00", "5000", 0);
    // Hidden, on a day that p's visible sessions also use, and with large figures, so a missing
    // filter would show in the totals and in the row for 2025-03-10.
    session("s5", "p", "2025-03-10T10:00:00+00:00", "99999", 1);
    // The session metrics run from the latest created_at text to the earliest, and "n" sorts after
    // "2", so this session comes first in kGolden.
    session("s6", "p", "not a time", "700", 0);
    session("o", "q", "2025-03-10T11:00:00+00:00", "1000", 0);
    // session, seq, role, has_error, tool_name, in, out, cache read, cache creation, model
    message("s1", 1, "user", 0, "NULL", "10", "NULL", "NULL", "NULL", "NULL");
    message("s1", 2, "assistant", 1, "'Bash'", "100", "50", "5", "7", "'claude-a'");
    // A tool name on a user message counts as a tool result, and on an assistant message, as in
    // the row before, as a tool use. This row is still one of the four user messages.
    message("s1", 3, "user", 0, "'Bash'", "NULL", "NULL", "NULL", "NULL", "NULL");
    message("s2", 1, "user", 0, "NULL", "1", "2", "NULL", "NULL", "NULL");
    message("s2", 2, "assistant", 0, "NULL", "20", "30", "11", "NULL", "'claude-b'");
    message("s3", 1, "assistant", 1, "NULL", "3", "4", "NULL", "NULL", "'claude-a'");
    message("s6", 1, "user", 0, "NULL", "9", "NULL", "NULL", "NULL", "NULL");
    message("s5", 1, "assistant", 1, "'Read'", "1000", "1000", "1", "1", "'claude-hidden'");
    message("o", 1, "assistant", 1, "'Read'", "500", "500", "1", "1", "'claude-other'");
  }

  // The values are pasted into the SQL. The duration goes in without quotes, so "NULL" stores a
  // real NULL; the other text arguments get their quotes here and must not contain a single quote.
  void session(const std::string& id, const std::string& project, const std::string& created,
               const std::string& duration, int hidden) {
    h.exec(
        "INSERT INTO sessions (id, project_id, file_path, ai_tool, duration_ms, is_hidden, "
        "created_at, indexed_at) VALUES ('" +
        id + "', '" + project + "', '/t/" + id + "', 'claude_code', " + duration + ", " +
        std::to_string(hidden) + ", '" + created + "', 'x')");
  }
  // The token counts, tool and model are pasted in as SQL expressions so that each can be NULL. A
  // tool or model name must therefore bring its own single quotes, as in "'Bash'", while the
  // session and role are quoted here.
  void message(const std::string& session, int seq, const std::string& role, int error,
               const std::string& tool, const std::string& in, const std::string& out,
               const std::string& cache_read, const std::string& cache_creation,
               const std::string& model) {
    h.exec(
        "INSERT INTO session_messages (session_id, sequence_num, role, has_error, tool_name, "
        "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, model, "
        "timestamp) VALUES ('" +
        session + "', " + std::to_string(seq) + ", '" + role + "', " + std::to_string(error) +
        ", " + tool + ", " + in + ", " + out + ", " + cache_read + ", " + cache_creation + ", " +
        model + ", 't')");
  }

  ProjectHarness h{ProjectHarness::Mode::Database};
};

// Totals include s6, the days do not: input is 10 + 100 + 1 + 20 + 3 + 9 = 143, while the daily
// rows add up to 3 + 131 + 0 = 134. A day's total_tokens is input plus output without the cache
// figures: 131 + 82 = 213 on 2025-03-10. models_used is absent because the test checks it
// separately and removes it before comparing.
constexpr const char* kGolden = R"({
  "stats": {
    "total_sessions": 5, "total_messages": 7, "total_duration_ms": 125700,
    "messages_with_errors": 2, "total_input_tokens": 143, "total_output_tokens": 86,
    "total_cache_read_tokens": 16, "total_cache_creation_tokens": 7,
    "user_messages": 4, "assistant_messages": 3, "tool_uses": 1, "tool_results": 1
  },
  "session_metrics": [
    {"session_id": "s6", "created_at": "not a time", "duration_ms": 700, "input_tokens": 9,
     "output_tokens": 0, "message_count": 1, "user_messages": 1, "assistant_messages": 0,
     "tool_uses": 0},
    {"session_id": "s3", "created_at": "2025-03-11T23:30:00+02:00", "duration_ms": null,
     "input_tokens": 3, "output_tokens": 4, "message_count": 1, "user_messages": 0,
     "assistant_messages": 1, "tool_uses": 0},
    {"session_id": "s2", "created_at": "2025-03-10T15:00:00+00:00", "duration_ms": 60000,
     "input_tokens": 21, "output_tokens": 32, "message_count": 2, "user_messages": 1,
     "assistant_messages": 1, "tool_uses": 0},
    {"session_id": "s1", "created_at": "2025-03-10T09:00:00+00:00", "duration_ms": 60000,
     "input_tokens": 110, "output_tokens": 50, "message_count": 3, "user_messages": 2,
     "assistant_messages": 1, "tool_uses": 1},
    {"session_id": "s4", "created_at": "2025-03-09T08:00:00+00:00", "duration_ms": 5000,
     "input_tokens": 0, "output_tokens": 0, "message_count": 0, "user_messages": 0,
     "assistant_messages": 0, "tool_uses": 0}
  ],
  "active_dates": ["2025-03-11", "2025-03-10", "2025-03-09"],
  "daily_tokens": [
    {"date": "2025-03-11", "total_tokens": 7, "input_tokens": 3, "output_tokens": 4,
     "cache_read_tokens": 0, "cache_creation_tokens": 0},
    {"date": "2025-03-10", "total_tokens": 213, "input_tokens": 131, "output_tokens": 82,
     "cache_read_tokens": 16, "cache_creation_tokens": 7},
    {"date": "2025-03-09", "total_tokens": 0, "input_tokens": 0, "output_tokens": 0,
     "cache_read_tokens": 0, "cache_creation_tokens": 0}
  ],
  "daily_errors": [
    {"date": "2025-03-11", "error_count": 1},
    {"date": "2025-03-10", "error_count": 1}
  ],
  "daily_vibe": [
    {"date": "2025-03-11", "total_messages": 1, "user_messages": 0, "duration_ms": 0,
     "input_tokens": 3, "output_tokens": 4, "cache_read_tokens": 0, "cache_creation_tokens": 0},
    {"date": "2025-03-10", "total_messages": 5, "user_messages": 3, "duration_ms": 120000,
     "input_tokens": 131, "output_tokens": 82, "cache_read_tokens": 16,
     "cache_creation_tokens": 7},
    {"date": "2025-03-09", "total_messages": 0, "user_messages": 0, "duration_ms": 5000,
     "input_tokens": 0, "output_tokens": 0, "cache_read_tokens": 0, "cache_creation_tokens": 0}
  ]
})";

TEST_F(ProjectAnalytics, MatchesTheFiguresWorkedOutByHand) {
  auto reply = h.call("GET", "/api/projects/p/analytics");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  ordered_json body = ordered_json::parse(reply.body);

  // The members of models_used have no defined order.
  ASSERT_TRUE(body["stats"].contains("models_used"));
  // Going through text turns the ordered object into a plain json, whose comparison ignores the
  // order of the keys. The counts are assistant messages per model: claude-a has one in s1 and one
  // in s3.
  EXPECT_EQ(json::parse(body["stats"]["models_used"].dump()),
            json({{"claude-a", 2}, {"claude-b", 1}}));
  // Keys in declaration order: models_used sits between the token totals
  // and user_messages.
  std::vector<std::string> stat_keys;
  for (const auto& item : body["stats"].items()) stat_keys.push_back(item.key());
  // Eight keys, from total_sessions to total_cache_creation_tokens, come before it, so its index
  // is 8.
  EXPECT_EQ(stat_keys.at(8), "models_used");
  body["stats"].erase("models_used");

  // ordered_json compares objects with their key order.
  EXPECT_EQ(body, ordered_json::parse(kGolden)) << body.dump(1);
}

// Three ways to have nothing to count: an id that was never added, a project whose one session is
// hidden, and "P", which differs from "p" in case alone. Each gives status 200 and the same text,
// with the lists present as [] and models_used as {}.
TEST_F(ProjectAnalytics, AProjectWithoutVisibleSessionsGivesTheZeroForm) {
  const std::string zero =
      R"({"stats":{"total_sessions":0,"total_messages":0,"total_duration_ms":0,)"
      R"("messages_with_errors":0,"total_input_tokens":0,"total_output_tokens":0,)"
      R"("total_cache_read_tokens":0,"total_cache_creation_tokens":0,"models_used":{},)"
      R"("user_messages":0,"assistant_messages":0,"tool_uses":0,"tool_results":0},)"
      R"("session_metrics":[],"active_dates":[],"daily_tokens":[],"daily_errors":[],)"
      R"("daily_vibe":[]})";
  h.exec("UPDATE sessions SET is_hidden = 1 WHERE project_id = 'q'");
  for (const char* id : {"nope", "q", "P"}) {
    auto reply = h.call("GET", std::string("/api/projects/") + id + "/analytics");
    EXPECT_EQ(reply.status, 200u) << id;
    EXPECT_EQ(reply.body, zero) << id;
  }
}

TEST_F(ProjectAnalytics, EscapesTextAndSkipsUnreadableRows) {
  // The C++ literal stands for a"b\c. Neither character is special inside a single-quoted SQL
  // string, so both reach the database unchanged and must be escaped when the JSON is written.
  session("a\"b\\c", "q", "2025-03-12T00:00:00+00:00", "1", 0);
  message("a\"b\\c", 1, "assistant", 0, "NULL", "1", "1", "NULL", "NULL", "'m\"\\'");
  // A duration that is not an integer makes the session's metric row and
  // its day's activity row unreadable; the other figures stay.
  h.exec("UPDATE sessions SET duration_ms = 'long' WHERE id = 'o'");

  auto reply = h.call("GET", "/api/projects/q/analytics");
  ASSERT_EQ(reply.status, 200u);
  // The raw body is searched because parsing would undo the escapes. The next check does the same
  // for a model name, which is an object key rather than a value.
  EXPECT_NE(reply.body.find(R"("session_id":"a\"b\\c")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("m\"\\":1)"), std::string::npos) << reply.body;
  json body = json::parse(reply.body);
  // Session o still counts as a session, and its tokens still give 2025-03-10 a row in
  // daily_tokens. It is missing from the two lists that read the duration, which leaves one metric
  // row and one activity row, for 2025-03-12.
  EXPECT_EQ(body["stats"]["total_sessions"], 2);
  EXPECT_EQ(body["session_metrics"].size(), 1u);
  EXPECT_EQ(body["daily_vibe"].size(), 1u);
  EXPECT_EQ(body["daily_vibe"][0]["date"], "2025-03-12");
  EXPECT_EQ(body["daily_tokens"].size(), 2u);
}

TEST_F(ProjectAnalytics, AFailedStatementAnswers500WithTheDatabaseMessage) {
  // The sessions table is still there, so the failure comes from a statement that reads messages.
  // The whole request must then fail rather than answer with partial figures, and the error text
  // is SQLite's own message.
  h.exec("DROP TABLE session_messages");
  auto reply = h.call("GET", "/api/projects/p/analytics");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.json(), json({{"error", "no such table: session_messages"}}));
}

TEST(ProjectAnalyticsEphemeral, AlwaysAnswersTheZeroForm) {
  ProjectHarness h{ProjectHarness::Mode::Ephemeral};
  const std::string id = h.ephemeral()->get_or_create_ephemeral_project("/w/e", "e");
  // The store is given a session with one message, so the zeros below show that this mode does not
  // count stored content, rather than that there was none.
  h.ephemeral()->insert_ephemeral_session("s", id, "/t/s.jsonl", "claude_code", std::nullopt, 1, 10,
                                          false, false, {ephemeral::EphemeralMessage{}});
  // A project the store knows and one it does not must give the same answer.
  for (const std::string& target : {id, std::string("unknown")}) {
    auto reply = h.call("GET", "/api/projects/" + target + "/analytics");
    EXPECT_EQ(reply.status, 200u);
    json body = reply.json();
    EXPECT_EQ(body["stats"]["total_sessions"], 0);
    EXPECT_EQ(body["stats"]["total_messages"], 0);
    EXPECT_EQ(body["stats"]["models_used"], json::object());
    for (const char* list :
         {"session_metrics", "active_dates", "daily_tokens", "daily_errors", "daily_vibe"}) {
      // Indexing a missing key of a non-const json yields null, which differs from [], so this
      // also checks that each list is present.
      EXPECT_EQ(body[list], json::array()) << list;
    }
  }
}

}  // namespace
}  // namespace ormelk::api
