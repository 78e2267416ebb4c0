// The session routes over fixture transcripts in both storage modes.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>

#include "db/connection.hpp"
#include "support/session_harness.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;
using testing::SessionHarness;

const std::vector<std::string> kFixtures = {
    "4d5611e5-241a-462a-8d15-5122611a9569.jsonl",
    "55604662-cf2a-4331-851a-ec234028f8ca.jsonl",
    "d6e0bada-1959-4eec-a9d2-0bfade768d8f.jsonl",
};
// The session id is the file name without its extension, here that of kFixtures[1]; the transcript
// test relies on this pairing when it compares a reply with the file on disk.
const std::string kFirst = "55604662-cf2a-4331-851a-ec234028f8ca";

// The json type keeps object members sorted by key, so expected lists must be alphabetical; the
// order of members in the reply text is not checked here.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Runs every test once per storage mode. Each test gets its own harness, and SetUp fills it with
// the three fixtures, so changes such as hiding or deleting a session do not reach the next test.
// Where the modes differ on purpose, the tests branch on database_mode().
class SessionRoutes : public ::testing::TestWithParam<SessionHarness::Mode> {
 protected:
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
  // Read backwards the list must ascend, which means newest first; equal timestamps pass too. The
  // values are compared as text.
  EXPECT_TRUE(std::is_sorted(created.rbegin(), created.rend()));
  // The database form of a session has three members more than the in-memory one, and is_hidden is
  // among them.
  const std::size_t members = h.database_mode() ? 12 : 9;
  EXPECT_EQ(body["sessions"][0].size(), members);
  EXPECT_EQ(body["sessions"][0].contains("is_hidden"), h.database_mode());

  struct Case {
    std::string query;
    std::size_t count;
    int total;
  };
  // The total counts the sessions that match the filter, before limit and offset cut the page:
  // limit=0 gives no rows but still a total of 3. A limit of -1 means no limit, and %2B2 decodes
  // to +2, which is accepted as 2. An unknown project gives a total of 0, not an error.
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
  // The modes differ here: the database reads a negative offset as the start of the list, while
  // the in-memory store answers with an empty page.
  auto negative_offset = h.call("GET", "/api/sessions?offset=-1").json();
  EXPECT_EQ(negative_offset["sessions"].size(), h.database_mode() ? 3u : 0u);

  // The page is the same as the detail of each session.
  for (const auto& s : body["sessions"]) {
    // Listing and detail must give equal objects, so a member added to one form has to be added to
    // the other.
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
  // An empty value has its own reason, apart from a value with wrong characters. Booleans are
  // matched by case, a repeated field is refused instead of the last one winning, and twenty nines
  // exceed the range of a 64-bit integer.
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
    // Query refusals are plain text, unlike the JSON error object of a missing session.
    EXPECT_EQ(reply.body, "Failed to deserialize query string: " + c.reason);
  }
}

TEST_P(SessionRoutes, HiddenSessionsAndProjectFilter) {
  auto hide = h.call("PATCH", "/api/sessions/" + kFirst, R"({"is_hidden":true})");
  ASSERT_EQ(hide.status, 200u) << hide.body;
  EXPECT_EQ(h.call("GET", "/api/sessions").json()["total"], 2);
  EXPECT_EQ(h.call("GET", "/api/sessions?include_hidden=true").json()["total"], 3);

  // The id comes from a session that is still visible. All three fixtures share one project, so
  // filtering by it gives 2 while one session is hidden.
  std::string project_id = h.call("GET", "/api/sessions").json()["sessions"][0]["project_id"];
  auto by_id = h.call("GET", "/api/sessions?project_id=" + project_id).json();
  EXPECT_EQ(by_id["total"], 2);
  if (h.database_mode()) {
    // The last folder name names the project too.
    auto by_name =
        h.call("GET", "/api/sessions?include_hidden=true&project_id=-home-u-spotter").json();
    EXPECT_EQ(by_name["total"], 3);
  } else {
    // The in-memory store compares the filter with the project id alone, so the folder name
    // matches nothing.
    EXPECT_EQ(h.call("GET", "/api/sessions?project_id=-home-u-spotter").json()["total"], 0);
  }
}

TEST_P(SessionRoutes, DetailAndLimit) {
  // This is the id of kFirst in capitals: ids are matched by exact case, so it is not found.
  auto missing =
      h.call("GET", "/api/sessions/" + std::string("55604662-CF2A-4331-851A-EC234028F8CA"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Session not found"})");

  auto limit = h.call("GET", "/api/sessions/limit");
  ASSERT_EQ(limit.status, 200u);
  // The word "limit" sits where a session id would, so it must reach its own route before the
  // detail route takes it as an id. The bodies are compared as text, which fixes the member order
  // as well. Without a limit the database form says -1 and the in-memory form null.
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
    // The guard lives only in this block, so the reader connection is given back before the
    // requests that follow.
    db::ConnectionGuard guard = h.db()->reader->lock();
    SQLite::Statement row(guard.connection(),
                          "SELECT title_edited, indexed_at FROM sessions WHERE id = ?");
    row.bind(1, kFirst);
    ASSERT_TRUE(row.executeStep());
    // A rename through the API marks the title as edited, and the stored indexed_at is the same
    // timestamp that the reply returns as updated_at.
    EXPECT_EQ(row.getColumn(0).getInt(), 1);
    EXPECT_EQ(row.getColumn(1).getString(), body["updated_at"].get<std::string>());
  }
  EXPECT_EQ(h.call("PATCH", "/api/sessions/" + kFirst, "{}").status, 200u);
  // A null title counts as not given: the request succeeds and the title stays "x". An empty
  // object is accepted the same way.
  EXPECT_EQ(h.call("PATCH", "/api/sessions/" + kFirst, R"({"title":null})").status, 200u);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst).json()["title"], "x");

  // The empty update is valid in itself, so the 404 comes from the unknown id.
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
  // Well-formed JSON of the wrong shape gives 422, broken JSON gives 400. A body may also be an
  // array holding title and then is_hidden. Columns count from 1 and point at the end of the
  // offending token: in {"title":"a","title":"b"} the second key ends at column 20. A third array
  // element is reported as trailing characters, so it falls under 400.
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
  // The page below skips one message and takes two, so the fixture needs at least three.
  ASSERT_GT(total, 2);
  ASSERT_EQ(body["messages"].size(), static_cast<std::size_t>(total));
  const json& first = body["messages"][0];
  // Database messages carry two more members than in-memory ones; search_content is one of them.
  EXPECT_EQ(first.size(), h.database_mode() ? 20u : 18u);
  EXPECT_EQ(first.contains("search_content"), h.database_mode());
  EXPECT_EQ(first["session_id"], kFirst);

  auto page = h.call("GET", "/api/sessions/" + kFirst + "/messages?limit=2&offset=1").json();
  ASSERT_EQ(page["messages"].size(), 2u);
  // Offset 1 must start at the second message of the full list, and the total beside the page
  // stays that of the whole session.
  EXPECT_EQ(page["messages"][0]["sequence_num"], body["messages"][1]["sequence_num"]);
  EXPECT_EQ(page["total"], total);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/messages?limit=0").json()["messages"],
            json::array());
  auto negative = h.call("GET", "/api/sessions/" + kFirst + "/messages?offset=-5").json();
  EXPECT_EQ(negative["messages"].size(), h.database_mode() ? static_cast<std::size_t>(total) : 0u);
  // Unlike the detail route, this one answers an unknown session with an empty page and not with
  // 404.
  EXPECT_EQ(h.call("GET", "/api/sessions/nope/messages").body, R"({"messages":[],"total":0})");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/messages?limit=abc").status, 400u);
}

TEST_P(SessionRoutes, MessageContentIsTheRecord) {
  json messages = h.call("GET", "/api/sessions/" + kFirst + "/messages").json()["messages"];
  // The number is taken from the listing, since the content route looks a message up by
  // sequence_num and not by its position in the page.
  const std::int64_t seq = messages[0]["sequence_num"];
  auto content =
      h.call("GET", "/api/sessions/" + kFirst + "/messages/" + std::to_string(seq) + "/content");
  ASSERT_EQ(content.status, 200u) << content.body;
  json record = content.json();
  EXPECT_TRUE(record.is_object());
  // The reply must be the JSON record itself, not an object with a raw member.
  EXPECT_FALSE(record.contains("raw"));

  // -1 is a valid integer that matches no message, hence 404; abc cannot be parsed as a number and
  // is refused with 400.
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
  // The last line must end exactly at the end of the file, so no trailing bytes are left out of
  // the reply.
  EXPECT_EQ(last["byte_offset"].get<std::size_t>() + last["byte_length"].get<std::size_t>(),
            text.size());
  // A client can resume from the byte_offset of an earlier reply. The content is then the same,
  // but numbering starts again at 1, so line numbers from two replies cannot be compared.
  const std::size_t second_offset = lines[1]["byte_offset"];
  auto later =
      h.call("GET", "/api/sessions/" + kFirst + "/bytes?offset=" + std::to_string(second_offset))
          .json();
  EXPECT_EQ(later["lines"][0]["content"], lines[1]["content"]);
  EXPECT_EQ(later["lines"][0]["line_number"], 1);
  EXPECT_EQ(h.call("GET", "/api/sessions/nope/bytes").body, R"({"error":"Session not found"})");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/bytes?offset=x").status, 400u);
}

TEST_P(SessionRoutes, DeleteRemovesTheSessionOnce) {
  EXPECT_EQ(h.call("DELETE", "/api/sessions/" + kFirst).status, 204u);
  // A second delete finds nothing and says so, which shows that the first removed the session and
  // did not merely hide it.
  auto again = h.call("DELETE", "/api/sessions/" + kFirst);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"Session not found"})");
  EXPECT_EQ(h.call("GET", "/api/sessions").json()["total"], 2);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/messages").body,
            R"({"messages":[],"total":0})");
}

TEST_P(SessionRoutes, SearchAndMarkersWithoutDatabase) {
  // The skip macro returns from the test body, so nothing below runs in database mode.
  if (h.database_mode()) GTEST_SKIP() << "in-memory answers only";
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/search?q=x").body,
            R"({"results":[],"total":0})");
  // The search text is required even though this mode has no results to give: the query is checked
  // before the fixed answer is sent.
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/search").status, 400u);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kFirst + "/markers").body, R"({"markers":[]})");
  auto marker = h.call("DELETE", "/api/markers/1");
  EXPECT_EQ(marker.status, 404u);
  EXPECT_EQ(marker.body, R"({"error":"Not found"})");
  // This body has the members the append route needs, so it gets past the body check and meets the
  // answer for this mode. The empty object further down fails that check first and gets 422.
  const std::string body = R"({"messages":[],"new_file_size":1,"new_file_modified":"x"})";
  EXPECT_EQ(h.call("POST", "/api/sessions/" + kFirst + "/messages/append", body).body,
            R"({"error":"Not available in ephemeral mode"})");
  EXPECT_EQ(h.call("POST", "/api/sessions/" + kFirst + "/messages/append", "{}").status, 422u);
  const std::string summary =
      R"({"agent_file_path":"a","input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_creation_tokens":4})";
  EXPECT_EQ(h.call("POST", "/api/sessions/" + kFirst + "/agent-summary", summary).status, 501u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionRoutes,
                         ::testing::Values(SessionHarness::Mode::Database,
                                           SessionHarness::Mode::Ephemeral),
                         [](const auto& info) {
                           // Names the two runs after their mode; by default they would appear as
                           // 0 and 1 in test output and filters.
                           return info.param == SessionHarness::Mode::Database ? "Database"
                                                                               : "Ephemeral";
                         });

}  // namespace
}  // namespace ormelk::api
