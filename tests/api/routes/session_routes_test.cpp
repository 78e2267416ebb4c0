// The session routes over fixture transcripts in both storage modes.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>

#include "api/routes/session_db_fixture.hpp"
#include "api/routes/transcript_lines_json.hpp"
#include "db/connection.hpp"
#include "support/session_harness.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;
using routes_test::kOther;
using routes_test::kSession;
using routes_test::SessionDbRoutes;
using testing::SessionHarness;

// Runs the session routes on three ingested transcripts, once per storage mode, and then tries
// database failures and cascades. SessionRoutes takes its mode as the test parameter and ingests
// kFixtures before each test; where the two stores answer differently, the test branches on
// database_mode. The SessionDbRoutes tests after the instantiation damage rows or interrupt SQLite
// directly, so they need a real database. Database guards are kept in small scopes, because the
// requests need the same connections.
const std::vector<std::string> kFixtures = {
    "4d5611e5-241a-462a-8d15-5122611a9569.jsonl",
    "55604662-cf2a-4331-851a-ec234028f8ca.jsonl",
    "d6e0bada-1959-4eec-a9d2-0bfade768d8f.jsonl",
};
// This id has to stay the stem of kFixtures[1], since the transcript tests read that file as the
// text of this session.
const std::string kFirst = "55604662-cf2a-4331-851a-ec234028f8ca";

// A json object here keeps its members sorted by name, so expected lists must be alphabetical, and
// this helper says nothing about the order in the reply text.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class SessionRoutes : public ::testing::TestWithParam<SessionHarness::Mode> {
 protected:
  // GetParam is read while the test object is built, so the harness already exists in the right
  // mode when SetUp ingests.
  SessionHarness h{GetParam()};
  void SetUp() override {
    for (const auto& name : kFixtures) h.ingest_fixture(name);
  }
  void sql(const std::string& statement) {
    db::ConnectionGuard guard = h.db()->writer->lock();
    guard->exec(statement);
  }
};

TEST_P(SessionRoutes, ListPagesNewestFirstWithTotal) {
  auto all = h.call("GET", "/api/sessions");
  ASSERT_EQ(all.status, 200u) << all.body;
  json body = all.json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"sessions", "total"}));
  EXPECT_EQ(body["total"], 3);
  ASSERT_EQ(body["sessions"].size(), 3u);
  std::vector<std::string> created;
  for (const auto& s : body["sessions"]) created.push_back(s["created_at"]);
  // Walking the list backwards must give ascending times, which means newest first. The timestamps
  // are compared as text, and equal ones are allowed.
  EXPECT_TRUE(std::is_sorted(created.rbegin(), created.rend()));
  const std::size_t members = h.database_mode() ? 12 : 9;
  EXPECT_EQ(body["sessions"][0].size(), members);
  EXPECT_EQ(body["sessions"][0].contains("is_hidden"), h.database_mode());

  struct Case {
    std::string query;
    std::size_t count;
    int total;
  };
  // The total counts every session that passes the filter, whatever page is asked for: offset=2
  // leaves one of three on the page but still reports 3. A limit of -1 means no limit. %2B is an
  // encoded plus sign, so that case reads as +2.
  const std::vector<Case> cases = {
      {"limit=1", 1, 3},
      {"limit=0", 0, 3},
      {"limit=-1", 3, 3},
      {"offset=2", 1, 3},
      {"offset=3", 0, 3},
      {"limit=%2B2&sort=asc", 2, 3},
      {"project_id=nope", 0, 0},
      {"include_hidden=true", 3, 3},
      // Longer than any LIKE pattern may be: no match, like any other value.
      {"project_id=" + std::string(50000, 'x'), 0, 0},
  };
  for (const Case& c : cases) {
    auto reply = h.call("GET", "/api/sessions?" + c.query);
    ASSERT_EQ(reply.status, 200u) << c.query;
    EXPECT_EQ(reply.json()["sessions"].size(), c.count) << c.query;
    EXPECT_EQ(reply.json()["total"], c.total) << c.query;
  }
  // The stores differ on a negative offset: the database starts at the first row, while the
  // in-memory store gives an empty page.
  auto negative_offset = h.call("GET", "/api/sessions?offset=-1").json();
  EXPECT_EQ(negative_offset["sessions"].size(), h.database_mode() ? 3u : 0u);

  // The page is the same as the detail of each session.
  for (const auto& s : body["sessions"]) {
    auto detail = h.call("GET", "/api/sessions/" + s["id"].get<std::string>());
    ASSERT_EQ(detail.status, 200u);
    EXPECT_EQ(detail.json(), s);
  }
}

TEST_P(SessionRoutes, ListRefusesBadQueries) {
  struct Case {
    std::string query;
    std::string reason;
  };
  // The last value is above the signed 64-bit maximum of 9223372036854775807 and gets its own
  // reason, distinct from text that is no number. A repeated member is refused even though each of
  // its values is valid.
  const std::vector<Case> cases = {
      {"limit=abc", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"include_hidden=TRUE", "provided string was not `true` or `false`"},
      {"limit=10&limit=20", "duplicate field `limit`"},
      {"offset=99999999999999999999", "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto reply = h.call("GET", "/api/sessions?" + c.query);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, "Failed to deserialize query string: " + c.reason);
  }
}

TEST_P(SessionRoutes, HiddenSessionsAndProjectFilter) {
  auto hide = h.call("PATCH", "/api/sessions/" + kFirst, R"({"is_hidden":true})");
  ASSERT_EQ(hide.status, 200u) << hide.body;
  EXPECT_EQ(h.call("GET", "/api/sessions").json()["total"], 2);
  EXPECT_EQ(h.call("GET", "/api/sessions?include_hidden=true").json()["total"], 3);

  std::string project_id = h.call("GET", "/api/sessions").json()["sessions"][0]["project_id"];
  auto by_id = h.call("GET", "/api/sessions?project_id=" + project_id).json();
  // The filter by project does not bring back the hidden session, so two of the three remain.
  EXPECT_EQ(by_id["total"], 2);
  if (h.database_mode()) {
    // The last folder name names the project too.
    auto by_name =
        h.call("GET", "/api/sessions?include_hidden=true&project_id=-home-u-spotter").json();
    EXPECT_EQ(by_name["total"], 3);
  } else {
    // The in-memory store matches the exact project id only, so the folder name finds nothing.
    EXPECT_EQ(h.call("GET", "/api/sessions?project_id=-home-u-spotter").json()["total"], 0);
  }
}

TEST_P(SessionRoutes, DetailAndLimit) {
  // This is the id of an ingested session in upper case: ids are compared case-sensitively, so it
  // is not found.
  auto missing =
      h.call("GET", "/api/sessions/" + std::string("55604662-CF2A-4331-851A-EC234028F8CA"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Session not found"})");

  // The word limit stands where a session id would, so the fixed route must win over the one that
  // takes an id; otherwise this would answer 404.
  auto limit = h.call("GET", "/api/sessions/limit");
  ASSERT_EQ(limit.status, 200u);
  // Each store has its own shape for having no limit: -1 in the database answer, null in the
  // other.
  EXPECT_EQ(
      limit.body,
      h.database_mode()
          ? R"({"count":3,"limit":-1,"remaining":-1,"at_limit":false})"
          : R"({"current_sessions":3,"is_limited":false,"max_sessions":null,"storage":"ephemeral"})");
}

TEST_P(SessionRoutes, UpdateTitleAndVisibility) {
  auto renamed = h.call("PATCH", "/api/sessions/" + kFirst, R"({"title":"x","is_hidden":false})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  json body = renamed.json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"id", "updated_at"}));
  EXPECT_EQ(body["id"], kFirst);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst).json()["title"], "x");
  if (h.database_mode()) {
    // The guard holds the reader connection until this block ends; kept longer, it could block the
    // requests that follow.
    db::ConnectionGuard guard = h.db()->reader->lock();
    SQLite::Statement row(guard.connection(),
                          "SELECT title_edited, indexed_at FROM sessions WHERE id = ?");
    row.bind(1, kFirst);
    ASSERT_TRUE(row.executeStep());
    // Renaming also sets title_edited, and the updated_at in the reply is the very value written
    // to indexed_at.
    EXPECT_EQ(row.getColumn(0).getInt(), 1);
    EXPECT_EQ(row.getColumn(1).getString(), body["updated_at"].get<std::string>());
  }
  // A missing title and a null title both mean no change: the request succeeds and the title stays
  // x.
  EXPECT_EQ(h.call("PATCH", "/api/sessions/" + kFirst, "{}").status, 200u);
  EXPECT_EQ(h.call("PATCH", "/api/sessions/" + kFirst, R"({"title":null})").status, 200u);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst).json()["title"], "x");

  auto unknown = h.call("PATCH", "/api/sessions/nope", "{}");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"Session not found"})");
}

// Refused bodies: a reason inside a member or element names its path.
TEST_P(SessionRoutes, UpdateRefusalsNameTheMember) {
  const std::string refused = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  // The body may be an object or an array of both members in order. A wrong type or shape gives
  // 422, while an empty body or a surplus third element gives 400. The column counts the bytes
  // read up to the fault: in the first case the brace, the quoted name and the colon take 9, so
  // the 5 is at column 10.
  const Case cases[] = {
      {R"({"title":5})", 422,
       refused + "title: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"is_hidden":1})", 422,
       refused + "is_hidden: invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"([5,true])", 422,
       refused + "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"(["a","no"])", 422,
       refused + "[1]: invalid type: string \"no\", expected a boolean at line 1 column 9"},
      {R"({"title":"a","title":"b"})", 422,
       refused + "duplicate field `title` at line 1 column 20"},
      {R"(["a"])", 422,
       refused + "invalid length 1, expected struct UpdateSessionRequest with 2 elements at line 1 "
                 "column 5"},
      {"5", 422,
       refused + "invalid type: integer `5`, expected struct UpdateSessionRequest at line 1 "
                 "column 1"},
      {R"(["a",true,1])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 11"},
      {"", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 "
       "column 0"},
  };
  for (const Case& c : cases) {
    auto reply = h.call("PATCH", "/api/sessions/" + kFirst, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
  }
}

TEST_P(SessionRoutes, MessagesPageInBothForms) {
  auto all = h.call("GET", "/api/sessions/" + kFirst + "/messages");
  ASSERT_EQ(all.status, 200u) << all.body;
  json body = all.json();
  const auto total = body["total"].get<std::int64_t>();
  // At least three messages are needed, or the page of two taken from offset 1 below could not be
  // full.
  ASSERT_GT(total, 2);
  ASSERT_EQ(body["messages"].size(), static_cast<std::size_t>(total));
  const json& first = body["messages"][0];
  // The database form has two more members, search_content being one of them.
  EXPECT_EQ(first.size(), h.database_mode() ? 20u : 18u);
  EXPECT_EQ(first.contains("search_content"), h.database_mode());
  EXPECT_EQ(first["session_id"], kFirst);

  auto page = h.call("GET", "/api/sessions/" + kFirst + "/messages?limit=2&offset=1").json();
  ASSERT_EQ(page["messages"].size(), 2u);
  // The page starts at offset 1, so its first message is the second of the full list.
  EXPECT_EQ(page["messages"][0]["sequence_num"], body["messages"][1]["sequence_num"]);
  EXPECT_EQ(page["total"], total);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/messages?limit=0").json()["messages"],
            json::array());
  auto negative = h.call("GET", "/api/sessions/" + kFirst + "/messages?offset=-5").json();
  EXPECT_EQ(negative["messages"].size(), h.database_mode() ? static_cast<std::size_t>(total) : 0u);
  // An unknown session gives an empty page here and not 404, unlike the detail and bytes routes.
  EXPECT_EQ(h.call("GET", "/api/sessions/nope/messages").body, R"({"messages":[],"total":0})");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/messages?limit=abc").status, 400u);
}

TEST_P(SessionRoutes, MessageContentIsTheRecord) {
  json messages = h.call("GET", "/api/sessions/" + kFirst + "/messages").json()["messages"];
  const std::int64_t seq = messages[0]["sequence_num"];
  auto content =
      h.call("GET", "/api/sessions/" + kFirst + "/messages/" + std::to_string(seq) + "/content");
  ASSERT_EQ(content.status, 200u) << content.body;
  json record = content.json();
  EXPECT_TRUE(record.is_object());
  // A stored range that holds a whole record is answered as that record; the raw member is only
  // for ranges that do not.
  EXPECT_FALSE(record.contains("raw"));

  // -1 parses as a sequence number but matches no message, so the answer is 404; abc does not
  // parse and gives 400.
  auto unknown = h.call("GET", "/api/sessions/" + kFirst + "/messages/-1/content");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"Message not found"})");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/messages/abc/content").status, 400u);
}

TEST_P(SessionRoutes, TranscriptLinesOfAFixture) {
  auto reply = h.call("GET", "/api/sessions/" + kFirst + "/bytes");
  ASSERT_EQ(reply.status, 200u);
  json body = reply.json();
  const std::string text = testing::read_file(SessionHarness::fixture_folder() / kFixtures[1]);
  EXPECT_EQ(body["file_size"], text.size());
  const json& lines = body["lines"];
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(keys_of(lines[0]),
            (std::vector<std::string>{"byte_length", "byte_offset", "content", "line_number"}));
  const json& last = lines.back();
  // The last line's range must end exactly at the end of the file, so no trailing byte is left
  // out.
  EXPECT_EQ(last["byte_offset"].get<std::size_t>() + last["byte_length"].get<std::size_t>(),
            text.size());
  const std::size_t second_offset = lines[1]["byte_offset"];
  auto later =
      h.call("GET", "/api/sessions/" + kFirst + "/bytes?offset=" + std::to_string(second_offset))
          .json();
  EXPECT_EQ(later["lines"][0]["content"], lines[1]["content"]);
  // Line numbers count from the requested offset and not from the start of the file, so the file's
  // second line is number 1 here.
  EXPECT_EQ(later["lines"][0]["line_number"], 1);
  EXPECT_EQ(h.call("GET", "/api/sessions/nope/bytes").body, R"({"error":"Session not found"})");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/bytes?offset=x").status, 400u);
}

// A transcript too large to answer at once is written as it is sent, to
// the same bytes.
TEST_P(SessionRoutes, ALargeTranscriptAnswersTheSameBytes) {
  // The rewritten file is the one in the harness's project folder, which the route reads, and not
  // the one in the fixture folder.
  const std::filesystem::path path = h.project_folder() / kFixtures[1];
  std::string text = testing::read_file(path);
  for (int i = 0; i < 8000; ++i) {
    // The added lines hold a two-byte UTF-8 letter, escaped quotes, a raw tab and a control byte,
    // so the writer has to escape or pass on each kind correctly. Odd lines end in CRLF and even
    // ones in LF.
    text += "{\"i\":" + std::to_string(i) + ",\"t\":\"caf\xC3\xA9 \\\"q\\\" \t\x01\"}";
    text += i % 2 ? "\r\n" : "\n";
  }
  testing::write_file(path, text);
  // An added line takes at least 29 bytes, so 8000 of them give 232000 or more, above the 204800
  // required here.
  ASSERT_GT(text.size(), 200u * 1024);
  auto reply = h.call("GET", "/api/sessions/" + kFirst + "/bytes");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  // The expected text is built in one go from the same bytes, so a fault where two written pieces
  // meet would show as a difference.
  EXPECT_EQ(reply.body, routes_test::transcript_lines_json(text));
  // The last three lines take 33 + 32 + 33 = 98 bytes, so going back 100 lands on the closing
  // brace of the line before them. The reply must begin at that very byte, without moving to the
  // start of a line, and still count offsets from the start of the file.
  const std::size_t from = text.size() - 100;
  auto tail = h.call("GET", "/api/sessions/" + kFirst + "/bytes?offset=" + std::to_string(from));
  EXPECT_EQ(json::parse(tail.body)["lines"][0]["byte_offset"], from);
}

TEST_P(SessionRoutes, DeleteRemovesTheSessionOnce) {
  EXPECT_EQ(h.call("DELETE", "/api/sessions/" + kFirst).status, 204u);
  auto again = h.call("DELETE", "/api/sessions/" + kFirst);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"Session not found"})");
  EXPECT_EQ(h.call("GET", "/api/sessions").json()["total"], 2);
  // The messages go with the session, and its message list then looks like that of an unknown one.
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/messages").body,
            R"({"messages":[],"total":0})");
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionRoutes,
                         ::testing::Values(SessionHarness::Mode::Database,
                                           SessionHarness::Mode::Ephemeral),
                         [](const auto& info) {
                           // The returned text becomes part of the test name, so it must be unique
                           // per mode and hold only letters, digits and underscores.
                           return info.param == SessionHarness::Mode::Database ? "Database"
                                                                               : "Ephemeral";
                         });

// Database failures and cascades of the session routes.

TEST_F(SessionDbRoutes, DeleteCascadesAndKeepsContext) {
  const std::string s = "'" + kSession + "'";
  const std::string o = "'" + kOther + "'";
  // The project id is read before the delete, because the row that holds it will be gone.
  const std::string project = text("SELECT project_id FROM sessions WHERE id = " + s);
  const std::string p = "'" + project + "'";
  sql("INSERT INTO memories (project_id, session_id, memory_type, title, content, extracted_at) "
      "VALUES (" +
      p + ", " + s + ", 'fact', 'm', 'c', 'x')");
  sql("INSERT INTO memory_embeddings (memory_id, embedding) SELECT id, x'00' FROM memories");
  // Skill 1 belongs to the session being deleted and skill 2 to the other one, so only skill 1 may
  // disappear.
  sql("INSERT INTO skills (id, project_id, session_id, name, description, extracted_at) VALUES "
      "(1, " +
      p + ", " + s + ", 'mine', 'd', 'x'), (2, " + p + ", " + o + ", 'theirs', 'd', 'x')");
  // Of these three links, the first goes with skill 1 and the second with the deleted session,
  // which leaves only the link from skill 2 to the other session.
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
  // group_concat checks both which skills remain and how many: skill 2 alone reads as 2, while a
  // list of both would not. The last two rows expect 1 because the context and the project outlive
  // the session.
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
    // The integrity-check command makes SQLite compare the index with its content table. tryExec
    // returns the result code instead of throwing, so a mismatch is reported with the table's
    // name.
    EXPECT_EQ(guard->tryExec(std::string("INSERT INTO ") + table + "(" + table +
                             ") VALUES ('integrity-check')"),
              SQLITE_OK)
        << table;
  }
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/markers").body, R"({"markers":[]})");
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
    // The loop has no bound of its own: it ends at the first 200, and the check on the budget
    // below stops it if that never comes.
    for (int budget = 0;; ++budget) {
      int left = budget;
      {
        // The lock is held only while the handler is set, since the request below needs the same
        // reader connection.
        db::ConnectionGuard guard = h.db()->reader->lock();
        // The 1 makes SQLite call the handler at every virtual-machine step, and the handler keeps
        // a pointer to left.
        sqlite3_progress_handler(guard->getHandle(), 1, interrupt_after, &left);
      }
      auto reply = h.call("GET", target);
      {
        db::ConnectionGuard guard = h.db()->reader->lock();
        // The handler is removed before the checks, which may leave the test early, and before
        // left goes out of scope, so SQLite never keeps a pointer to a dead variable.
        sqlite3_progress_handler(guard->getHandle(), 0, nullptr, nullptr);
      }
      if (reply.status == 200) break;
      ++failures;
      ASSERT_EQ(reply.status, 500u) << target << " " << budget;
      ASSERT_EQ(reply.body, R"({"error":"interrupted"})") << target << " " << budget;
      ASSERT_LT(budget, 100000) << target;
    }
    // With no failure at all the handler would not have reached the connection that serves this
    // route, and the loop would have proved nothing.
    EXPECT_GT(failures, 0) << target;
  }
}

TEST_F(SessionDbRoutes, UnconvertibleRowsAreLeftOutOfListsButFailDetail) {
  // A blob in the path column cannot be read as text. The total is still 2 because the row is
  // counted without being converted, while the page drops it; the detail has no other row to show
  // and fails.
  sql("UPDATE sessions SET file_path = x'00' WHERE id = '" + kSession + "'");
  json page = h.call("GET", "/api/sessions").json();
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["sessions"].size(), 1u);
  EXPECT_EQ(page["sessions"][0]["id"], kOther);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession).status, 500u);

  // Any nonzero flag counts as true, so 2 does not make a row unreadable.
  sql("UPDATE session_messages SET has_code = 2 WHERE session_id = '" + kOther + "'");
  sql("UPDATE session_messages SET role = x'01' WHERE id = (SELECT MIN(id) FROM session_messages "
      "WHERE session_id = '" +
      kOther + "')");
  json messages = h.call("GET", "/api/sessions/" + kOther + "/messages").json();
  // Only the row with the blob role is missing from the list, while the total still includes it,
  // hence the difference of one.
  EXPECT_EQ(messages["messages"].size() + 1, messages["total"].get<std::size_t>());
  EXPECT_EQ(messages["messages"][0]["has_code"], true);
}

}  // namespace
}  // namespace ormelk::api
