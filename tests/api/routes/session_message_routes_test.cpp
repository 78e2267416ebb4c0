// The message routes over the database: appends, agent summaries and the
// records of stored message ranges.
#include <gtest/gtest.h>

#include "api/routes/session_db_fixture.hpp"
#include "watcher/file_event.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;
using routes_test::kOther;
using routes_test::kSession;
using routes_test::SessionDbRoutes;

// Sends requests to the message endpoints and compares both the raw reply and the rows left in the
// database. The tests put stored rows into a known state with sql, call a route through the
// harness h, then read the result back with scalar and text. Append bodies are assembled from
// message_json, whose second argument leaves out the timestamp so that the body is refused. The
// last test rewrites one row's byte range again and again and deletes the transcript at its end,
// so its order matters.
std::string message_json(const std::string& role, bool with_timestamp = true) {
  // The append test expects 42, 43 and 44 although each message carries 7 here, so the numbers
  // come from the stored rows and not from the body.
  json m = {
      {"role", role},     {"has_code", false}, {"has_error", false}, {"has_file_changes", false},
      {"byte_offset", 0}, {"byte_length", 0},  {"sequence_num", 7},  {"content_preview", nullptr}};
  if (with_timestamp) m["timestamp"] = "2024-01-01T00:00:00+00:00";
  return m.dump();
}

TEST_F(SessionDbRoutes, AppendNumbersAfterTheLastMessage) {
  // Renumbering the session's newest row to 41 makes the next number 42, whatever the fixture
  // holds.
  sql("UPDATE session_messages SET sequence_num = 41 WHERE id = (SELECT MAX(id) FROM "
      "session_messages" +
      where_session() + ")");
  const std::int64_t before =
      scalar("SELECT message_count FROM sessions WHERE id = '" + kSession + "'");
  // The row count and the session's message_count column are separate baselines: an agent summary
  // adds a row but leaves message_count alone.
  const std::int64_t rows = scalar("SELECT COUNT(*) FROM session_messages" + where_session());
  // The transcript's true size is sent as new_file_size, so the watcher pass further down starts
  // from a record that matches the file.
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(transcript));
  const std::string body = "{\"messages\":[" + message_json("user") + "," +
                           message_json("assistant") + "," + message_json("user") +
                           "],\"new_file_size\":" + std::to_string(size) +
                           ",\"new_file_modified\":\"m\"}";
  auto reply = h.call("POST", "/api/sessions/" + kSession + "/messages/append", body);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The body is compared as text, so the order of members is checked along with the values.
  EXPECT_EQ(reply.body,
            "{\"messages\":[{\"role\":\"user\",\"sequence_num\":42},{\"role\":"
            "\"assistant\",\"sequence_num\":43},{\"role\":\"user\",\"sequence_"
            "num\":44}],\"session_id\":\"" +
                kSession + "\",\"total_count\":" + std::to_string(before + 3) + "}");
  EXPECT_EQ(text("SELECT file_modified FROM sessions WHERE id = '" + kSession + "'"), "m");
  // A null preview has to be stored as SQL NULL; the lower bound of 42 selects just the three
  // appended rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages" + where_session() +
                   " AND content_preview IS NULL AND sequence_num >= 42"),
            3);
  EXPECT_TRUE(fts_intact());

  // The watcher's next pass over the unchanged file adds nothing.
  auto state = std::make_shared<watcher::WatcherState>();
  state->watch_roots[(h.dir() / "projects").string()] =
      watcher::WatchRoot{h.dir() / "projects", "claude_code"};
  // The watcher writes to the same database as the routes, so a message it added twice would show
  // in the count below.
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
  // The expected count still includes the three messages of the first append; the two valid ones
  // ahead of the refused one must not be stored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages" + where_session()), rows + 3);
}

TEST_F(SessionDbRoutes, AppendIsAllOrNothing) {
  const std::int64_t rows = scalar("SELECT COUNT(*) FROM session_messages");
  // RAISE(ABORT) undoes only the statement that hit it. Messages inserted by earlier statements of
  // the same transaction disappear only if the route rolls the whole transaction back.
  sql("CREATE TRIGGER refuse_boom BEFORE INSERT ON session_messages WHEN new.role = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  const std::string body = "{\"messages\":[" + message_json("user") + "," + message_json("user") +
                           "," + message_json("boom") +
                           "],\"new_file_size\":1,\"new_file_modified\":\"n\"}";
  auto failed = h.call("POST", "/api/sessions/" + kSession + "/messages/append", body);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"error":"boom refused"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), rows);
  // The session's own row belongs to the same unit of work: a failed append must not leave the new
  // file_modified behind.
  EXPECT_NE(text("SELECT file_modified FROM sessions WHERE id = '" + kSession + "'"), "n");
}

// The agent file path decides between the two actions: its first post inserts a row after the last
// number, and a second post with the same path rewrites that row and keeps its id.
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

  // This body has no model and a negative count. The update replaces the old values instead of
  // merging them, so the stored model becomes NULL rather than staying m1, and -4 is kept as sent.
  auto updated = h.call("POST", target,
                        R"({"agent_file_path":"/a.jsonl","input_tokens":10,"output_tokens":20,)"
                        R"("cache_read_tokens":30,"cache_creation_tokens":-4})");
  json second = updated.json();
  EXPECT_EQ(second["action"], "updated");
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_TRUE(second["sequence_num"].is_null());
  // Joining with || gives NULL as soon as one part is NULL, so quote turns a missing model into
  // the text NULL and keeps the other columns readable.
  EXPECT_EQ(text("SELECT input_tokens || '|' || cache_creation_tokens || '|' || quote(model) || "
                 "'|' || role || '|' || byte_length FROM session_messages WHERE tool_name = "
                 "'agent_summary'"),
            "10|-4|NULL|assistant|0");
  EXPECT_EQ(scalar("SELECT message_count FROM sessions WHERE id = '" + kSession + "'"), count);

  EXPECT_EQ(h.call("POST", target, R"({"agent_file_path":"/a.jsonl","input_tokens":null})").status,
            422u);
}

TEST_F(SessionDbRoutes, MessageContentOfStoredRanges) {
  const std::string target = "/api/sessions/" + kSession + "/messages/";
  std::int64_t seq = scalar("SELECT MIN(sequence_num) FROM session_messages" + where_session());
  const std::string row = "UPDATE session_messages SET ";
  const std::string which = where_session() + " AND sequence_num = " + std::to_string(seq);
  const auto size = std::filesystem::file_size(transcript);
  // An empty body means the exact text is not compared; with status 200 the loop then asks only
  // for a raw member.
  struct Case {
    std::string change;
    unsigned status;
    std::string body;
  };
  // A range must lie wholly inside the file. Starting at size - 1 with length 2 runs one byte past
  // the end and gives 404, and the enormous length must end in the same answer. A negative length
  // and a text value in the length column give 500 instead.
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
    // The changes build up on one row: a case that sets only byte_length keeps the offset of the
    // case before it, so the length of -1 is tried at offset 0.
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
  // A range that holds a JSON value but no record (the file changed under
  // it) is answered as its text, so the answer is always an object.
  const std::string text = testing::read_file(transcript);
  const auto key = text.find("\"type\"");
  // Without this stop, a failed search would put the huge npos value into the UPDATE below.
  ASSERT_NE(key, std::string::npos);
  // Six bytes cover the word type and its two quotes, which is a valid JSON string but not an
  // object.
  sql(row + "byte_offset = " + std::to_string(key) + ", byte_length = 6" + which);
  EXPECT_EQ(h.call("GET", target + std::to_string(seq) + "/content").body, R"({"raw":"\"type\""})");

  // The file goes last because the ranges above are read from it; the row still points to the
  // missing path.
  std::filesystem::remove(transcript);
  sql(row + "byte_offset = 0, byte_length = 2" + which);
  // The raw string needs its own delimiter x, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(h.call("GET", target + std::to_string(seq) + "/content").body,
            R"x({"error":"Failed to read file: No such file or directory (os error 2)"})x");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/bytes").body,
            R"({"error":"Failed to read session file"})");
}

}  // namespace
}  // namespace ormelk::api
