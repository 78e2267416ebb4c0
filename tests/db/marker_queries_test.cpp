// The statements of marker detection over a real schema: the session's
// transcript path and messages, and the all-or-nothing replacement of its
// markers.
#include "db/marker_queries.hpp"

#include <gtest/gtest.h>

#include "test_db.hpp"

namespace ormelk::db {
namespace {

using test::column0;
using test::scalar;
using test::TempDatabase;

// The guard holds the writer's lock for the whole test, and c refers to the connection inside it.
// The order of the members matters: the database must outlive the guard, and the guard the
// reference.
class MarkerQueries : public ::testing::Test {
 protected:
  TempDatabase t;
  ConnectionGuard guard = lock_connection(*t.db);
  SQLite::Database& c = guard.connection();

  // Message 7 is inserted before message 3, so a load that kept insertion order would fail the
  // order test. Message 7 also carries a NULL preview and an error flag of 2, for the edge cases
  // of reading.
  void SetUp() override {
    c.exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
        "('p', 'p', '/p', 'x', 'x');"
        "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) VALUES "
        "('s', 'p', '/p/s.jsonl', 'Claude Code', 'x', 'x'),"
        "('empty', 'p', '/p/e.jsonl', 'Claude Code', 'x', 'x');"
        "INSERT INTO session_messages (session_id, sequence_num, role, content_preview, "
        "has_error, tool_type, byte_offset, byte_length, timestamp) VALUES "
        "('s', 7, 'assistant', NULL, 2, 'use', 40, 9, 't7'),"
        "('s', 3, 'user', 'hi', 0, NULL, 0, 40, 't3');");
  }
  // Gives the detail of a ServiceError, or a fixed text when nothing was thrown, so a missing
  // failure shows up as an ordinary text mismatch. Other exceptions are not caught.
  std::string failure_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const base::ServiceError& e) {
      return e.detail();
    }
    return "no failure";
  }
  // One line per marker in insertion order, such as "3 bug old [x]". Joining NULL to text gives
  // NULL in SQL, so COALESCE keeps such a row readable and distinct from an empty description,
  // shown as [].
  std::vector<std::string> stored() {
    return column0(c,
                   "SELECT event_index || ' ' || marker_type || ' ' || label || ' [' || "
                   "COALESCE(description, 'NULL') || ']' FROM session_markers ORDER BY id");
  }
};

TEST_F(MarkerQueries, LoadsPathAndMessagesInSequenceOrder) {
  MarkerSessionRows rows = load_marker_session(c, "s");
  EXPECT_EQ(rows.transcript_path, "/p/s.jsonl");
  ASSERT_EQ(rows.messages.size(), 2u);
  const model::MarkerMessage& first = rows.messages[0];
  EXPECT_EQ(first.sequence_num, 3);
  EXPECT_EQ(first.role, "user");
  EXPECT_EQ(first.content_preview, "hi");
  EXPECT_FALSE(first.has_error);
  EXPECT_EQ(first.tool_type, std::nullopt);
  EXPECT_EQ(first.byte_length, 40);
  const model::MarkerMessage& second = rows.messages[1];
  EXPECT_EQ(second.sequence_num, 7);
  EXPECT_TRUE(second.has_error);  // any non-zero value
  EXPECT_EQ(second.tool_type, "use");
  EXPECT_EQ(second.byte_offset, 40);
  EXPECT_EQ(second.timestamp, "t7");

  // A session without messages is a valid, empty result; only an unknown session id is an error.
  EXPECT_TRUE(load_marker_session(c, "empty").messages.empty());
  // Once an archived path is set, it takes precedence over file_path.
  c.exec("UPDATE sessions SET archived_file_path = '/archive/s.jsonl' WHERE id = 's'");
  EXPECT_EQ(load_marker_session(c, "s").transcript_path, "/archive/s.jsonl");
}

TEST_F(MarkerQueries, LoadFailuresNameTheirStep) {
  EXPECT_EQ(failure_of([&] { load_marker_session(c, "nope"); }),
            "Session not found: Query returned no rows");
  // The value 2^32 is refused when the row is read. One unreadable message fails the whole load
  // instead of being skipped, and the prefix tells this step from the session look-up.
  c.exec("UPDATE session_messages SET sequence_num = 4294967296 WHERE sequence_num = 7");
  EXPECT_TRUE(
      failure_of([&] { load_marker_session(c, "s"); }).starts_with("Failed to collect messages: "));
}

TEST_F(MarkerQueries, ReplaceSwapsTheWholeSet) {
  EXPECT_EQ(replace_session_markers(c, "s", {{"bug", 3, "old", "x"}, {"ship", 7, "old", "y"}}), 2u);
  // Two equal rows are both stored, since the replacement does not remove duplicates. The empty
  // descriptions stay empty strings and do not become NULL.
  const std::vector<NewMarkerRow> fresh = {{"decision", 7, "Chose WAL", ""},
                                           {"decision", 7, "Chose WAL", ""},
                                           {"stuck", 3, "Lost", "z"}};
  EXPECT_EQ(replace_session_markers(c, "s", fresh), 3u);
  EXPECT_EQ(stored(), (std::vector<std::string>{"7 decision Chose WAL []",
                                                "7 decision Chose WAL []", "3 stuck Lost [z]"}));
  // All rows of one replacement share a single creation time.
  EXPECT_EQ(scalar(c, "SELECT COUNT(DISTINCT created_at) FROM session_markers"), 1);
  // An empty set is a valid replacement: it deletes the old markers and returns 0.
  EXPECT_EQ(replace_session_markers(c, "s", {}), 0u);
  EXPECT_TRUE(stored().empty());
}

TEST_F(MarkerQueries, FailedReplaceKeepsTheOldSet) {
  replace_session_markers(c, "s", {{"bug", 3, "old", "x"}});
  // The second row breaks the kind check: the delete and the first insert
  // are rolled back with it.
  const std::string text = failure_of([&] {
    replace_session_markers(c, "s", {{"ship", 7, "new", ""}, {"bogus", 7, "bad", ""}});
  });
  EXPECT_TRUE(text.starts_with("Failed to insert marker: ")) << text;
  EXPECT_EQ(stored(), std::vector<std::string>{"3 bug old [x]"});
  // The rollback must also end the transaction, or the next replacement on this connection would
  // start inside the failed one.
  EXPECT_FALSE(in_transaction(c));
  // For an unknown session there is nothing to delete, so the failure comes from the insert, where
  // the foreign key rejects the row.
  EXPECT_TRUE(failure_of([&] {
                replace_session_markers(c, "gone", {{"bug", 1, "x", ""}});
              }).starts_with("Failed to insert marker: FOREIGN KEY constraint failed"));
}

}  // namespace
}  // namespace ormelk::db
