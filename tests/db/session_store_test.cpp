/*
 * Checks how parsed transcripts are stored: a full store that replaces a session's messages, and
 * an incremental store that adds to them. Small builders make requests with predictable offsets
 * and texts, two wrappers turn a thrown ServiceError into a value, and the tests read the tables
 * back with SQL. Failures are provoked with triggers, a renamed table or violated constraints, and
 * several tests then check that nothing of the failed store remains.
 */
#include "db/session_store.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/error.hpp"
#include "parser/timestamp.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

using model::IncrementalStart;

// The three numbers of a start point (the stored path and mark aside).
std::tuple<std::int64_t, std::int64_t, std::int64_t> start_numbers(const IncrementalStart& s) {
  return {s.file_size, s.message_count, s.max_sequence};
}
using model::ParsedMessage;
using test::column0;
using test::fts_intact;
using test::scalar;
using test::TempDatabase;

ParsedMessage message(std::uint64_t line, const std::string& text) {
  ParsedMessage m;
  m.role = line % 2 == 0 ? "user" : "assistant";
  m.content_preview = text;
  m.search_content = text;
  m.byte_offset = static_cast<std::int64_t>(line * 100);
  m.byte_length = 99;
  m.timestamp = "2024-01-01T00:00:00Z";
  m.line_index = line;
  return m;
}

// A transcript of `lines` messages (one per line) in folder `folder`.
StoreSessionRequest request(const std::filesystem::path& folder, const std::string& id,
                            std::uint64_t lines, const std::string& word = "hello") {
  StoreSessionRequest r;
  r.session_id = id;
  r.path = folder / (id + ".jsonl");
  r.file_path = r.path.string();
  r.ai_tool = "claude_code";
  r.title = "First title";
  r.created_at = "2024-01-01T00:00:00+00:00";
  r.indexed_at = "2024-01-02T00:00:00+00:00";
  r.file_size = static_cast<std::int64_t>(lines * 100);
  r.file_modified = "2024-01-01T12:00:00+00:00";
  for (std::uint64_t i = 0; i < lines; ++i) {
    r.messages.push_back(message(i, word + " " + std::to_string(i)));
  }
  r.message_count = r.messages.size();
  return r;
}

// What a store job came to: the project it stored into, nothing for a
// skipped transcript, or the failure's text.
struct StoreOutcome {
  // At most one of the two is set. Both empty means the transcript was skipped, which is not a
  // failure.
  std::optional<std::string> project_id;
  std::optional<std::string> error;
  bool stored() const { return project_id.has_value(); }
  bool failed() const { return error.has_value(); }
};

// An empty project id passes through as a skip. Only ServiceError is caught, and its kind must be
// Database; another exception escapes and fails the test.
StoreOutcome store(SQLite::Database& c, const StoreSessionRequest& r) {
  try {
    return {store_parsed_session(c, r), std::nullopt};
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Database);
    return {std::nullopt, e.detail()};
  }
}

// Nothing when stored, else the failure's text.
std::optional<std::string> store_incremental(SQLite::Database& c,
                                             const IncrementalStoreRequest& r) {
  try {
    store_incremental_messages(c, r);
    return std::nullopt;
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Database);
    return e.detail();
  }
}

// Gives each test its own locked database and its own transcript folder. Members are initialised
// in the order declared, which guard, c and folder depend on.
class SessionStore : public ::testing::Test {
 protected:
  TempDatabase t;
  ConnectionGuard guard = lock_connection(*t.db);
  SQLite::Database& c = guard.connection();
  ormelk::testing::TempDir transcripts;
  // With no /nowhere folder on the machine, the decoded project name is just the last piece,
  // "app".
  std::filesystem::path folder = transcripts / "-nowhere-my-app";

  void SetUp() override { std::filesystem::create_directories(folder); }
};

TEST_F(SessionStore, StoresSessionMessagesAndProject) {
  const StoreOutcome result = store(c, request(folder, "s1", 3));
  ASSERT_TRUE(result.stored()) << result.error.value_or("");
  EXPECT_EQ(column0(c, "SELECT name || '|' || folder_path || '|' || auto_sync FROM projects"),
            std::vector<std::string>{"app|" + folder.string() + "|1"});
  EXPECT_EQ(column0(c, "SELECT id FROM projects"), std::vector<std::string>{*result.project_id});
  // The creation time varies from run to run, so only its shape is checked: date, a space, then
  // the time without a zone.
  EXPECT_EQ(column0(c,
                    "SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                    "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM projects"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(column0(c, "SELECT title || '|' || message_count || '|' || file_size FROM sessions"),
            std::vector<std::string>{"First title|3|300"});
  EXPECT_EQ(column0(c,
                    "SELECT sequence_num || ':' || byte_offset FROM session_messages ORDER "
                    "BY sequence_num"),
            (std::vector<std::string>{"0:0", "1:100", "2:200"}));
  // quote() turns SQL NULL into the text NULL. Without it the concatenation would itself be NULL
  // and could not show that both columns are unset.
  EXPECT_EQ(column0(c,
                    "SELECT quote(tool_name) || quote(input_tokens) FROM session_messages "
                    "LIMIT 1"),
            std::vector<std::string>{"NULLNULL"});
}

// The project is looked up by folder, so the second session reuses the row created for the first.
TEST_F(SessionStore, SecondTranscriptInFolderSharesProject) {
  const auto first = store(c, request(folder, "s1", 1));
  const auto second = store(c, request(folder, "s2", 1));
  ASSERT_TRUE(first.stored() && second.stored());
  EXPECT_EQ(first.project_id, second.project_id);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(SessionStore, TempAndRootFoldersAreSkipped) {
  struct Case {
    std::string folder;
    bool skipped;
  };
  // The match ignores case and wants whole pieces at the start: "-tmp-build" is skipped, but
  // "-tmpfiles" only shares letters and "-home-tmp" has tmp further in. A lone "-" is the root
  // folder.
  const Case cases[] = {
      {"-tmp-build", true},
      {"-Private-Var-Folders-xy-T", true},
      {"-", true},
      {"-TMP", true},
      {"-private-tmp-x", true},
      {"-var-folders-a", true},
      {"tmpfiles", false},
      {"-tmpfiles", false},
      {"-home-tmp", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(is_temp_project_folder(k.folder), k.skipped) << k.folder;
  }
  const auto result = store(c, request(transcripts / "-tmp-build", "s1", 2));
  EXPECT_FALSE(result.stored());
  EXPECT_FALSE(result.failed());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(SessionStore, PathWithoutFolderIsSkipped) {
  StoreSessionRequest r = request(folder, "s1", 1);
  // Only path loses its folder while file_path keeps it, so the skip shows that the project is
  // derived from path.
  r.path = "s1.jsonl";
  EXPECT_EQ(find_or_create_transcript_project(c, r.path), std::nullopt);
  const auto result = store(c, r);
  EXPECT_FALSE(result.stored() || result.failed());
}

TEST_F(SessionStore, ProjectThatCannotBeCreatedSkipsTheSession) {
  // The look-up fails (the table is gone), so a project is created, which
  // fails as well: the store gives nothing.
  c.exec("PRAGMA foreign_keys = OFF");
  c.exec("ALTER TABLE projects RENAME TO projects_gone");
  const auto result = store(c, request(folder, "s1", 1));
  EXPECT_FALSE(result.stored() || result.failed());
}

TEST(DecodeProjectName, UsesTheFileSystemToFindTheName) {
  // The encoding cannot tell a "-" of the folder's own path from a separator,
  // so the test root must be free of "-".
  std::string tmpl = "/tmp/ormelkdecodeXXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root = tmpl;
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{root};
  std::filesystem::create_directories(root / "ana");
  std::filesystem::create_directories(root / "full" / "path");
  const std::string base = "-" + root.string().substr(1);
  // Turns every "/" into "-": with a root of /tmp/x, "ana/my/app" becomes "-tmp-x-ana-my-app".
  auto encoded = [&](const std::string& rest) {
    std::string s = base + "/" + rest;
    for (char& ch : s) {
      if (ch == '/') ch = '-';
    }
    return s;
  };
  struct Case {
    std::string folder;
    std::string name;
  };
  // Names without a leading "-" come back unchanged. For "ana/my/app" the longest existing path
  // ends at ana, and the remaining pieces are joined again as "my-app".
  const Case cases[] = {
      {"C--Users-ana-my-app", "C--Users-ana-my-app"},
      {"plain", "plain"},
      {"", ""},
      {encoded("ana/my/app"), "my-app"},  // longest existing prefix wins
      {encoded("full/path"), "path"},     // the whole path exists
      {"-zz-nowhere-at-all", "all"},      // nothing exists: last piece
      {"-zz-nowhere-", "-zz-nowhere-"},   // empty last piece
  };
  for (const Case& k : cases) {
    EXPECT_EQ(decode_project_name(k.folder), k.name) << k.folder;
  }
}

TEST_F(SessionStore, RestoreKeepsEditedTitleAndReplacesMessages) {
  ASSERT_TRUE(store(c, request(folder, "s1", 3, "old")).stored());
  // The second store treats these differently: the edited title and the creation time survive,
  // while has_code is overwritten with the new request's value.
  c.exec(
      "UPDATE sessions SET title = 'Edited', title_edited = 1, created_at = 'kept', "
      "has_code = 1");
  StoreSessionRequest again = request(folder, "s1", 2, "fresh");
  again.title = "Other title";
  again.created_at = "ignored";
  again.has_code = false;
  ASSERT_TRUE(store(c, again).stored());
  EXPECT_EQ(column0(c,
                    "SELECT title || '|' || title_edited || '|' || created_at || '|' || "
                    "message_count || '|' || has_code FROM sessions"),
            std::vector<std::string>{"Edited|1|kept|2|0"});
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM session_messages"), 2);
  // The index must forget the replaced rows as well, otherwise searches would hit messages that no
  // longer exist.
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM session_messages_fts WHERE session_messages_fts "
                   "MATCH 'old'"),
            0);
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM session_messages_fts WHERE session_messages_fts "
                   "MATCH 'fresh'"),
            2);
  EXPECT_TRUE(fts_intact(c, "session_messages_fts"));
}

TEST_F(SessionStore, GapsInLineIndexesBecomeGapsInSequence) {
  StoreSessionRequest r = request(folder, "s1", 0);
  // The sequence number is the line index, not the position in the vector, so these keep 0, 3 and
  // 7.
  r.messages = {message(0, "a"), message(3, "b"), message(7, "c")};
  r.message_count = 3;
  ASSERT_TRUE(store(c, r).stored());
  EXPECT_EQ(column0(c, "SELECT sequence_num FROM session_messages ORDER BY sequence_num"),
            (std::vector<std::string>{"0", "3", "7"}));
}

TEST_F(SessionStore, FailedThirdInsertLeavesEarlierMessagesIntact) {
  ASSERT_TRUE(store(c, request(folder, "s1", 2, "original")).stored());
  // The trigger lets messages 0 and 1 of the second store in and refuses number 2, so the failure
  // comes midway through the replacement.
  c.exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON session_messages WHEN new.sequence_num = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  StoreSessionRequest again = request(folder, "s1", 4, "replacement");
  const auto result = store(c, again);
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(*result.error, "Failed to insert message 2: refused");
  // A transaction left open would carry over into the next use of this connection, so the failure
  // must have ended it.
  EXPECT_FALSE(in_transaction(c));
  EXPECT_EQ(column0(c, "SELECT search_content FROM session_messages ORDER BY sequence_num"),
            (std::vector<std::string>{"original 0", "original 1"}));
  EXPECT_EQ(scalar(c, "SELECT message_count FROM sessions"), 2);
  EXPECT_TRUE(fts_intact(c, "session_messages_fts"));
}

TEST_F(SessionStore, FailedFirstStoreLeavesNoProject) {
  c.exec(
      "CREATE TRIGGER refuse_all BEFORE INSERT ON session_messages BEGIN SELECT RAISE(ABORT, "
      "'no'); END");
  const auto result = store(c, request(folder, "s1", 1));
  EXPECT_EQ(result.error, std::optional<std::string>("Failed to insert message 0: no"));
  // The project is created in the same transaction as the messages, so a refused first message
  // takes the project and the session back with it.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(SessionStore, SessionUpsertFailureIsReported) {
  ASSERT_TRUE(store(c, request(folder, "s1", 1)).stored());
  // A new id with the path of s1. Storing a known id again is an update, but a path already held
  // by another session is an error.
  StoreSessionRequest other = request(folder, "s2", 1);
  other.file_path = request(folder, "s1", 1).file_path;  // file_path is UNIQUE
  const auto result = store(c, other);
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(*result.error,
            "Failed to insert session: UNIQUE constraint failed: sessions.file_path");
}

// The two bases are added to each message's own line index and byte offset. The count is written
// as the session's new total; it is not the number of messages added.
IncrementalStoreRequest incremental(const std::string& id, std::vector<ParsedMessage> messages,
                                    std::uint64_t count, std::int64_t sequence_base,
                                    std::int64_t offset_base) {
  IncrementalStoreRequest r;
  r.session_id = id;
  r.messages = std::move(messages);
  r.message_count = count;
  r.file_size = 9000;
  r.file_modified = "2024-02-01T00:00:00+00:00";
  r.indexed_at = "2024-02-02T00:00:00+00:00";
  r.sequence_base = sequence_base;
  r.offset_base = offset_base;
  return r;
}

TEST_F(SessionStore, IncrementalStoreContinuesSequenceAndOffsets) {
  ASSERT_TRUE(store(c, request(folder, "s1", 2)).stored());
  // has_errors is set in the stored row and has_code in the request. Both end as 1, since an
  // incremental store keeps a flag that is already set.
  c.exec("UPDATE sessions SET has_errors = 1");
  IncrementalStoreRequest r =
      incremental("s1", {message(0, "more"), message(1, "again")}, 12, 10, 5000);
  r.has_code = true;
  ASSERT_EQ(store_incremental(c, r), std::nullopt);
  EXPECT_EQ(column0(c,
                    "SELECT sequence_num || ':' || byte_offset FROM session_messages ORDER "
                    "BY sequence_num"),
            (std::vector<std::string>{"0:0", "1:100", "10:5000", "11:5100"}));
  EXPECT_EQ(column0(c,
                    "SELECT message_count || '|' || file_size || '|' || has_code || '|' || "
                    "has_errors FROM sessions"),
            std::vector<std::string>{"12|9000|1|1"});

  // Repeating it adds no rows but writes the count again.
  r.message_count = 13;
  ASSERT_EQ(store_incremental(c, r), std::nullopt);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM session_messages"), 4);
  EXPECT_EQ(scalar(c, "SELECT message_count FROM sessions"), 13);
  // The next start point holds the file size and count last written and the highest sequence
  // number stored.
  EXPECT_EQ(start_numbers(read_incremental_start(c, "s1")),
            start_numbers(IncrementalStart{9000, 13, 11}));
}

// A message at `minutes` after 2024-01-01T00:00:00Z; role "system" when
// `system`.
ParsedMessage at_minute(std::uint64_t line, int minutes, bool system = false) {
  ParsedMessage m = message(line, "m");
  m.role = system ? "system" : "user";
  // Splits the minutes into hours and minutes, so 75 gives 01:15. The hour has to stay below 24
  // for a valid time.
  m.timestamp = fmt::format("2024-01-01T{:02}:{:02}:00Z", minutes / 60, minutes % 60);
  return m;
}

// The stored duration grows by the active time of the new messages after the
// latest stored one, and is never lowered.
TEST_F(SessionStore, IncrementalStoreRaisesTheDurationFromNewTimestamps) {
  struct Case {
    const char* name;
    std::vector<int> stored;                  // minutes; the stored duration is their active time
    std::vector<std::pair<int, bool>> added;  // minute, system
    std::optional<std::int64_t> duration;
  };
  // Durations are in milliseconds. Stored minutes 0 and 10 make 600000; a message at 25 adds the
  // gap of 15 minutes, 900000, for 1500000. With 12 and 14, two gaps of 2 minutes add 120000 each,
  // for 840000.
  const Case cases[] = {
      {"one more after a short gap", {0, 10}, {{25, false}}, 1500000},
      {"two more", {0, 10}, {{12, false}, {14, false}}, 840000},
      {"a gap of 40 minutes adds nothing", {0, 10}, {{50, false}}, 600000},
      {"an earlier timestamp lowers nothing", {0, 10}, {{5, false}}, 600000},
      {"system messages do not count", {0, 10}, {{20, true}}, 600000},
      {"the second instant makes it known", {0}, {{20, false}}, 1200000},
      {"one instant in all stays unknown", {}, {{20, false}}, std::nullopt},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases share one database, so each needs its own session id, which also makes its file
    // path unique.
    const std::string id = "d" + std::to_string(++n);
    StoreSessionRequest r = request(folder, id, 0);
    std::vector<std::int64_t> stored_ms;
    for (int minute : tc.stored) {
      r.messages.push_back(at_minute(r.messages.size(), minute));
      stored_ms.push_back(std::int64_t{minute} * 60000);
    }
    r.message_count = r.messages.size();
    // A single instant spans no time, so with fewer than two the duration stays unset.
    if (stored_ms.size() >= 2) r.duration_ms = parser::active_duration_ms(stored_ms);
    ASSERT_TRUE(store(c, r).stored());

    std::vector<ParsedMessage> added;
    for (const auto& [minute, system] : tc.added) {
      added.push_back(at_minute(added.size(), minute, system));
    }
    // The added messages count their lines from 0 again; this base puts them after the stored
    // ones.
    const auto base = static_cast<std::int64_t>(r.messages.size());
    ASSERT_EQ(
        store_incremental(c, incremental(id, added, r.messages.size() + added.size(), base, 0)),
        std::nullopt);
    SQLite::Statement read(c, "SELECT duration_ms FROM sessions WHERE id = ?");
    read.bind(1, id);
    ASSERT_TRUE(read.executeStep());
    // NULL is asked for explicitly, because reading it as an integer would give 0 and hide an
    // unknown duration.
    const std::optional<std::int64_t> duration =
        read.getColumn(0).isNull() ? std::nullopt
                                   : std::optional<std::int64_t>(read.getColumn(0).getInt64());
    EXPECT_EQ(duration, tc.duration);
  }
}

TEST_F(SessionStore, IncrementalStoreForDeletedSessionFails) {
  // No session "gone" exists, so the foreign key refuses the message; an incremental store does
  // not create the session.
  const auto error = store_incremental(c, incremental("gone", {message(0, "x")}, 1, 0, 0));
  EXPECT_EQ(error, std::optional<std::string>("Failed to insert message: FOREIGN KEY constraint "
                                              "failed"));
}

TEST_F(SessionStore, IncrementalUpdateFailureInsertsNothing) {
  ASSERT_TRUE(store(c, request(folder, "s1", 1)).stored());
  // Refuses only the update of the session row. That the message count stays 1 shows that the
  // update and the inserts stand or fall together.
  c.exec(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, "
      "'locked'); END");
  const auto error = store_incremental(c, incremental("s1", {message(0, "x")}, 2, 5, 0));
  EXPECT_EQ(error, std::optional<std::string>("Failed to update session: locked"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM session_messages"), 1);
}

TEST_F(SessionStore, IncrementalStartOfUnknownAndEmptySessions) {
  // -1 stands for no messages, because 0 is already the number of a first line. An unknown session
  // gives a start from zero instead of an error.
  EXPECT_EQ(start_numbers(read_incremental_start(c, "unknown")),
            start_numbers(IncrementalStart{0, 0, -1}));
  StoreSessionRequest r = request(folder, "empty", 0);
  r.file_size = 77;
  // There are no message rows, so the 5 read back can only come from the session row.
  r.message_count = 5;
  ASSERT_TRUE(store(c, r).stored());
  EXPECT_EQ(start_numbers(read_incremental_start(c, "empty")),
            start_numbers(IncrementalStart{77, 5, -1}));
}

TEST_F(SessionStore, OffsetOverflowIsAnErrorNotAWrap) {
  ASSERT_TRUE(store(c, request(folder, "s1", 1)).stored());
  const auto error = store_incremental(
      c, incremental("s1", {message(1, "x")}, 2, 1, std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(error, std::optional<std::string>("Failed to insert message: integer out of range"));
  EXPECT_EQ(scalar(c, "SELECT message_count FROM sessions"), 1);
}

}  // namespace
}  // namespace ormelk::db
