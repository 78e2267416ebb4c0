/*
 * Runs the session query functions against a temporary SQLite database and checks numbering,
 * full-text search and the texts of failures. Each test starts from one project and one session
 * 's' without messages, which the fixture inserts through a connection it keeps locked for the
 * whole test. Some tests drop tables to provoke a failure; others do not notice, because each
 * builds its own fixture.
 */
#include "db/session_queries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "test_db.hpp"

namespace ormelk::db {
namespace {

using test::scalar;
using test::TempDatabase;

class SessionQueries : public ::testing::Test {
 protected:
  // Declaration order matters: the guard locks the database held by t, and c refers to the guard's
  // connection. Destruction runs in reverse, so the guard goes before the database.
  TempDatabase t;
  ConnectionGuard guard = lock_connection(*t.db);
  db::Connection& c = guard.connection();

  void SetUp() override {
    c.exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
        "('p', 'p', '/p', 'x', 'x');"
        "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) VALUES "
        "('s', 'p', '/p/s.jsonl', 'Claude Code', '2024-01-01T00:00:00+00:00', 'x');");
  }
};

TEST_F(SessionQueries, FirstNumbersOfAnEmptySessionAreOne) {
  AppendMessagesInput input;
  input.messages.push_back(model::MessageRecord{.role = "user", .timestamp = "t"});
  input.new_file_size = 10;
  input.new_file_modified = "m";
  std::optional<AppendMessagesResult> appended = insert_appended_messages(c, "s", input);
  ASSERT_TRUE(appended);
  ASSERT_EQ(appended->entries.size(), 1u);
  EXPECT_EQ(appended->entries[0].sequence_num, 1);
  EXPECT_EQ(appended->total_count, 1);
  EXPECT_EQ(scalar(c, "SELECT file_size FROM sessions"), 10);

  // The summary continues the numbering of the appended message and gets 2. A different agent path
  // is another message, not an update of the first, and gets 3.
  AgentSummaryInput summary;
  summary.agent_file_path = "/a";
  std::optional<AgentSummaryResult> created = upsert_agent_summary_message(c, "s", summary, "now");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->sequence_num, 2);
  auto other = upsert_agent_summary_message(c, "s", AgentSummaryInput{"/b"}, "now");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sequence_num, 3);
}

TEST_F(SessionQueries, SearchSeparatesBadExpressionsFromFailures) {
  c.exec(
      "INSERT INTO session_messages (session_id, sequence_num, role, search_content, timestamp) "
      "VALUES ('s', 0, 'user', 'alpha beta', 't')");
  EXPECT_EQ(query_session_fts(c, "alpha", "s", 50).size(), 1u);
  EXPECT_EQ(query_session_fts(c, "alpha", "s", -1).size(), 1u);
  // An unclosed quote and an empty expression are bad input and give no hits. A missing index
  // table is a failure of the database and has to throw, so the table is dropped last.
  EXPECT_TRUE(query_session_fts(c, "\"alpha", "s", 50).empty());
  EXPECT_TRUE(query_session_fts(c, "", "s", 50).empty());
  c.exec("DROP TABLE session_messages_fts");
  EXPECT_THROW(query_session_fts(c, "alpha", "s", 50), base::ServiceError);
}

// The session's rowid range bounds the index scan only: with the sessions'
// rows interleaved, the hits and their scores are those of the plain
// session filter over the whole index.
TEST_F(SessionQueries, SearchGivesTheRowsOfTheWholeIndex) {
  c.exec(
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) VALUES "
      "('t', 'p', '/p/t.jsonl', 'Claude Code', 'x', 'x'), "
      "('u', 'p', '/p/u.jsonl', 'Claude Code', 'x', 'x')");
  SQLite::Statement insert(c,
                           "INSERT INTO session_messages (session_id, sequence_num, role, "
                           "content_preview, search_content, timestamp) VALUES (?, ?, 'user', ?, "
                           "?, 't')");
  const char* texts[] = {"error in build", "all fine", "error error again", "another error"};
  // The session follows n modulo 3 and the text n modulo 4, so each session gets every text. Row
  // 5, for example, goes to 'u' with "all fine".
  for (int n = 0; n < 40; ++n) {
    // Session 's' gets rows before, among and after the other sessions' rows.
    const char* session = n % 3 == 0 ? "s" : (n % 3 == 1 ? "t" : "u");
    insert.bind(1, session);
    insert.bind(2, n);
    insert.bind(3, std::string("preview ") + std::to_string(n));
    insert.bind(4, texts[n % 4]);
    insert.exec();
    // A stepped statement must be reset before new values can be bound to it.
    insert.reset();
  }
  SQLite::Statement whole(c,
                          "SELECT m.sequence_num, bm25(session_messages_fts) AS score "
                          "FROM session_messages_fts fts JOIN session_messages m ON m.id = "
                          "fts.rowid WHERE session_messages_fts MATCH ? AND m.session_id = ? "
                          "ORDER BY score, m.sequence_num");
  // Session "none" and the word "missing" match nothing, so both sides must be empty there.
  for (const char* session : {"s", "t", "u", "none"}) {
    for (const char* q : {"error", "fine", "again OR build", "missing"}) {
      whole.bind(1, q);
      whole.bind(2, session);
      std::vector<std::pair<std::int64_t, double>> expected;
      while (whole.executeStep()) {
        expected.emplace_back(whole.getColumn(0).getInt64(), whole.getColumn(1).getDouble());
      }
      whole.reset();
      std::vector<std::pair<std::int64_t, double>> got;
      for (const auto& hit : query_session_fts(c, q, session, -1)) {
        got.emplace_back(hit["message_seq"].get<std::int64_t>(), hit["score"].get<double>());
      }
      // Sorted as the reference query sorts, by score and then sequence number, since rows can
      // share a score. The order in which the function returns its hits is therefore not tested,
      // but the scores must be exactly equal.
      std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second, a.first) < std::tie(b.second, b.first);
      });
      EXPECT_EQ(got, expected) << session << " " << q;
    }
  }
}

TEST_F(SessionQueries, FailedStatementsThrowWithSqliteText) {
  c.exec("DROP TABLE session_markers");
  // The detail() of each failure as `run` throws it.
  auto detail_of = [](const std::function<void()>& run) -> std::string {
    try {
      run();
    } catch (const base::ServiceError& error) {
      EXPECT_EQ(error.kind(), base::ErrorKind::Database);
      return error.detail();
    }
    // Equals no expected text, so a call that does not throw fails the comparison.
    return "no failure";
  };
  EXPECT_EQ(detail_of([&] { load_session_markers(c, "s"); }),
            "Failed to prepare query: no such table: session_markers");
  EXPECT_EQ(detail_of([&] { delete_marker_row(c, 1); }),
            "Failed to delete marker: no such table: session_markers");
  c.exec("DROP TABLE sessions");
  // Here the bare SQLite text is expected, without a prefix such as "Failed to delete marker: ".
  try {
    count_sessions(c);
    FAIL() << "no failure";
  } catch (const base::ServiceError& error) {
    EXPECT_EQ(error.detail(), "no such table: sessions");
  }
}

}  // namespace
}  // namespace ormelk::db
