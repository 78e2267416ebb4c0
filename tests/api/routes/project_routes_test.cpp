// The project routes through the router: list, create, detail, path
// resolution, update and delete over a temporary database, then the same
// routes over the in-memory store.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/request_readers.hpp"
#include "support/project_harness.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;
using testing::ProjectHarness;

// Checks the HTTP behaviour of the project endpoints over two stores that answer differently: the
// database lists by update time and lets a folder look-up fall back to a parent folder, while the
// in-memory store lists by name and wants the exact folder. Database tests seed rows directly,
// some of them unreadable or tied to other tables, then send requests and compare the replies with
// the tables. Each fixture owns its harness, so row counts start from nothing in each test.
// Refusals are mostly compared by their beginning, for which these two prefixes are shared.
constexpr const char* kQueryRefused = "Failed to deserialize query string: ";
constexpr const char* kBodyRefused = "Failed to deserialize the JSON body into the target type: ";

// A text shorter than the prefix gives false, because compare cuts the range at the end of the
// text and does not throw.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The order of the array is kept, so comparing the result checks the sorting as well as the
// content.
std::vector<std::string> ids_of(const json& projects) {
  std::vector<std::string> out;
  for (const json& p : projects) out.push_back(p.at("id").get<std::string>());
  return out;
}

// Sets HOME for one test and puts the old value back.
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& home) {
    // The value is copied into a string before setenv runs, since the pointer from getenv may no
    // longer be valid after the variable changes.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  // HOME belongs to the whole process, so it has to be restored even when a failed ASSERT leaves
  // the test early. A destructor covers that path too.
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty means that HOME was not set at all, which differs from being set to an empty text. The
  // destructor then removes the variable.
  std::optional<std::string> old_;
};

class ProjectRoutes : public ::testing::Test {
 protected:
  ProjectHarness h{ProjectHarness::Mode::Database};
};

TEST_F(ProjectRoutes, ListOrdersByUpdatedAtTextAndPagesWithTotal) {
  // By the clock, row a is an hour later than row b, yet it is listed after b. The stamps are
  // compared as text and first differ at the eleventh character.
  h.add_project("a", "/w/a", "2025-01-02 10:00:00");
  h.add_project("b", "/w/b", "2025-01-02T09:00:00+00:00");
  h.add_project("c", "/w/c", "2025-01-03T00:00:00+00:00");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Rows are skipped before the limit applies: limit 1 with offset 1 passes over c and yields b. A
  // limit of -1 sets no cap, so the same offset yields b and a.
  const std::vector<Case> cases = {
      {"", {"c", "b", "a"}},         // a blank sorts before "T"
      {"?limit=0", {}},              //
      {"?limit=1&offset=1", {"b"}},  //
      {"?offset=3", {}},             //
      {"?limit=-1&offset=1", {"b", "a"}},
      {"?offset=-5", {"c", "b", "a"}},  // a negative offset counts as 0
      {"?sort=name", {"c", "b", "a"}},  // unknown keys are ignored
  };
  for (const Case& c : cases) {
    auto reply = h.call("GET", "/api/projects" + c.query);
    ASSERT_EQ(reply.status, 200u) << c.query;
    json body = reply.json();
    EXPECT_EQ(ids_of(body.at("projects")), c.ids) << c.query;
    // The total is independent of the page, so a client can still see 3 when the page is empty.
    EXPECT_EQ(body.at("total"), 3) << c.query;
  }
}

TEST_F(ProjectRoutes, ListWritesProjectInfoInKeyOrderAndSkipsUnreadableRows) {
  h.add_project("a", "/w/a", "2025-01-03T00:00:00+00:00", "alpha");
  h.add_project("b", "/w/b", "2025-01-02T00:00:00+00:00");
  h.add_project("c", "/w/c", "2025-01-01T00:00:00+00:00");
  // A number other than 0 or 1 is still readable as a flag: 5 is answered as true.
  h.exec("UPDATE projects SET auto_sync = 5, language = 'C++' WHERE id = 'a'");
  // SQLite keeps text that is not a number as text even in a numeric column, so this row cannot be
  // read as a flag.
  h.exec("UPDATE projects SET auto_sync = 'yes' WHERE id = 'b'");

  auto reply = h.call("GET", "/api/projects");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  // The raw text is compared because the parsed json object sorts its keys and would hide the
  // order in which they were written. The final comma shows that another row follows.
  EXPECT_TRUE(starts_with(
      reply.body, R"({"projects":[{"auto_sync":true,"created_at":"2025-01-01T00:00:00+00:00",)"
                  R"("description":null,"folder_path":"/w/a","framework":null,"id":"a",)"
                  R"("language":"C++","longest_streak":0,"name":"alpha","repo_url":null,)"
                  R"("updated_at":"2025-01-03T00:00:00+00:00"},)"))
      << reply.body;
  json body = reply.json();
  EXPECT_EQ(ids_of(body.at("projects")), (std::vector<std::string>{"a", "c"}));
  // The total still counts the unreadable row b, so it can be larger than the number of projects
  // in an unlimited list.
  EXPECT_EQ(body.at("total"), 3);
}

TEST_F(ProjectRoutes, RefusedQueriesAnswerPlainText) {
  // A known key must appear once and hold a whole number. Text, an empty value, a repeated key and
  // a fraction are each refused, unlike the unknown key that the list test sends without harm.
  for (const char* query : {"?limit=abc", "?limit=", "?limit=1&limit=2", "?offset=1.5"}) {
    auto reply = h.call("GET", std::string("/api/projects") + query);
    EXPECT_EQ(reply.status, 400u) << query;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << query;
    EXPECT_TRUE(starts_with(reply.body, kQueryRefused)) << reply.body;
  }
}

TEST_F(ProjectRoutes, ListFailsWithTheDatabaseMessageWhenTheTableIsGone) {
  // Without the table the query itself fails, which gives a JSON error holding SQLite's own
  // message, not the plain text used for refused input.
  h.exec("DROP TABLE projects");
  auto reply = h.call("GET", "/api/projects");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.json(), json({{"error", "no such table: projects"}}));
}

TEST_F(ProjectRoutes, CreateStoresTheRowAndAnswersItsFourTexts) {
  // The body mixes an empty text, an explicit null, an unknown nested key and absent optional
  // fields, so that the stored row can show how each is treated.
  auto reply = h.call("POST", "/api/projects",
                      R"({"name":"App","folder_path":"/w/app","description":"",)"
                      R"("repo_url":null,"extra":{"x":[1,2]}})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  json body = reply.json();
  const std::string id = body.at("id");
  const std::string created = body.at("created_at");
  // The stamp and the id differ on each run, so only the fixed text around them is compared.
  // Together the three pieces settle the key order: created_at, folder_path, id, name.
  EXPECT_TRUE(starts_with(reply.body, R"({"created_at":")"));
  EXPECT_NE(reply.body.find(R"(","folder_path":"/w/app","id":")"), std::string::npos);
  EXPECT_TRUE(reply.body.ends_with(R"(","name":"App"})")) << reply.body;
  EXPECT_TRUE(created.ends_with("+00:00")) << created;

  // A lower-case version-4 UUID.
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character form, index 14 holds the version digit and index 19 the variant digit,
  // which is 8, 9, a or b for this kind of UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);

  const std::string row = "FROM projects WHERE id = '" + id + "'";
  // One stamp serves as creation time, update time and answer, so the three texts are identical,
  // not merely close.
  EXPECT_EQ(h.text("SELECT created_at " + row), created);
  EXPECT_EQ(h.text("SELECT updated_at " + row), created);
  // An empty text is stored as it is, while an explicit null and an absent field both end as NULL,
  // which the harness reads back as the text "NULL".
  EXPECT_EQ(h.text("SELECT description " + row), "");
  EXPECT_EQ(h.text("SELECT repo_url " + row), "NULL");
  EXPECT_EQ(h.text("SELECT language " + row), "NULL");
  // Neither value was sent: a new project starts with syncing on and a streak of 0.
  EXPECT_EQ(h.scalar("SELECT auto_sync " + row), 1);
  EXPECT_EQ(h.scalar("SELECT longest_streak " + row), 0);
}

TEST_F(ProjectRoutes, CreateBodyForms) {
  struct Case {
    std::string body;
    unsigned status;
    std::string text;  // beginning of the refusal
  };
  // An array is read by position and needs all six elements, even though an object may leave out
  // the optional ones. Well-formed JSON of the wrong shape gives 422, while text that does not
  // parse, including an empty body or extra text after the object, gives 400.
  const std::vector<Case> cases = {
      {R"(["N","/w/arr",null,null,null,null])", 200, ""},
      {R"(["N","/w/two"])", 422,
       std::string(kBodyRefused) + "invalid length 2, expected struct "
                                   "CreateProjectRequest with 6 elements"},
      {R"({"name":"N"})", 422, std::string(kBodyRefused) + "missing field `folder_path`"},
      {R"({"name":null,"folder_path":"/w/n"})", 422,
       std::string(kBodyRefused) + "name: invalid type"},
      {R"({"name":"a","name":"b","folder_path":"/w/d"})", 422,
       std::string(kBodyRefused) + "duplicate field `name`"},
      {R"("text")", 422, std::string(kBodyRefused) + "invalid type"},
      {"", 400, "Failed to parse the request body as JSON: "},
      {R"({"name":"N","folder_path":"/w/x"} x)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const Case& c : cases) {
    auto reply = h.call("POST", "/api/projects", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " -> " << reply.body;
    if (c.status != 200) {
      EXPECT_TRUE(starts_with(reply.body, c.text)) << reply.body;
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    }
  }
  // Of the eight bodies only the first was accepted, so the single row shows that the refused ones
  // stored nothing.
  EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM projects"), 1);

  // No JSON content type: 415, nothing stored.
  auto plain = h.call("POST", "/api/projects");
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
}

TEST_F(ProjectRoutes, DetailAnswersTheRowOr404Or500) {
  h.add_project("Abc", "/w/a", "2025-01-01T00:00:00+00:00");
  h.add_project("bad", "/w/b", "2025-01-01T00:00:00+00:00");
  h.exec("UPDATE projects SET auto_sync = 7 WHERE id = 'Abc'");
  h.exec("UPDATE projects SET auto_sync = 'yes' WHERE id = 'bad'");

  auto found = h.call("GET", "/api/projects/Abc");
  ASSERT_EQ(found.status, 200u);
  json project = found.json();
  // The detail carries all eleven fields, where the reply to a create has only four.
  EXPECT_EQ(project.size(), 11u);
  EXPECT_EQ(project.at("auto_sync"), true);
  EXPECT_EQ(project.at("language"), nullptr);
  EXPECT_TRUE(starts_with(found.body, R"({"auto_sync":true,)"));
  // Row "bad" is left out of the list, so index 0 is sure to be "Abc" although both rows have the
  // same update stamp.
  EXPECT_EQ(project, h.call("GET", "/api/projects").json().at("projects").at(0));

  // Ids match exactly: neither other letter case nor an added escaped blank finds the row.
  for (const char* id : {"abc", "ABC", "Abc%20", "nope"}) {
    auto missing = h.call("GET", std::string("/api/projects/") + id);
    EXPECT_EQ(missing.status, 404u) << id;
    EXPECT_EQ(missing.json(), json({{"error", "Project not found"}}));
  }

  auto unreadable = h.call("GET", "/api/projects/bad");
  // The list can leave out an unreadable row, but a request for that very row has nothing else to
  // answer and reports a failure.
  EXPECT_EQ(unreadable.status, 500u);
  EXPECT_TRUE(unreadable.json().at("error").is_string());

  // The literal segment wins over the id.
  auto resolve = h.call("GET", "/api/projects/resolve");
  // The 400 shows which route was taken: read as an id, "resolve" would have given 404.
  EXPECT_EQ(resolve.status, 400u);
  EXPECT_EQ(resolve.body, std::string(kQueryRefused) + "missing field `path`");
}

TEST_F(ProjectRoutes, ResolveFindsTheProjectOfAFolder) {
  // Locals are destroyed in reverse order, so HOME is put back before the temporary directory
  // object goes away.
  testing::TempDir home;
  HomeOverride override_home(home.path().string());
  h.add_project("w", "/w", "2025-01-01T00:00:00+00:00", "root");
  h.add_project("app", "/w/app", "2025-01-01T00:00:00+00:00", "App");
  // The folder name is the tool path with each "/" turned into "-", so "/x/tool" is looked for as
  // "-x-tool" below HOME. HOME must therefore point to the temporary directory before the requests
  // run.
  const std::string transcripts = home.path().string() + "/.claude/projects/-x-tool";
  h.add_project("tx", transcripts, "2025-01-01T00:00:00+00:00", "T");

  struct Case {
    std::string query;
    std::string id;  // empty: 404
  };
  // Both "/w" and "/w/app" are parents of "/w/app/src/x", and the longer one wins. "/w/other" has
  // only "/w" above it, while "/elsewhere", "/" and the empty path have no stored parent.
  const std::vector<Case> cases = {
      {"/w/app", "app"},        // exact
      {"/w/app/", "app"},       // trailing "/"
      {"/w/app//", "app"},      //
      {"/w/app/src/x", "app"},  // longest stored prefix
      {"/W/App/src", "app"},    // ASCII case
      {"%2Fw%2Fapp", "app"},    // percent-encoded
      {"/w/other", "w"},        //
      {"/x/tool", "tx"},        // the tool's transcript folder
      {"/elsewhere", ""},       //
      {"/", ""},                //
      {"", ""},                 //
  };
  for (const Case& c : cases) {
    auto reply = h.call("GET", "/api/projects/resolve?path=" + c.query);
    if (c.id.empty()) {
      EXPECT_EQ(reply.status, 404u) << c.query;
      // The expected message is built from the decoded path, so an escaped path can be added to
      // the table as a miss without further changes.
      EXPECT_EQ(reply.json(),
                json({{"error", "No project found for path: " + form_decode(c.query)}}));
      continue;
    }
    ASSERT_EQ(reply.status, 200u) << c.query << " " << reply.body;
    json body = reply.json();
    EXPECT_EQ(body.at("id"), c.id) << c.query;
    EXPECT_EQ(body.size(), 3u);
  }
  // Comparing the raw text also fixes the key order, which the parsed checks above cannot see.
  EXPECT_EQ(h.call("GET", "/api/projects/resolve?path=/w/app").body,
            R"({"folder_path":"/w/app","id":"app","name":"App"})");

  auto duplicate = h.call("GET", "/api/projects/resolve?path=/a&path=/b");
  EXPECT_EQ(duplicate.status, 400u);
  EXPECT_EQ(duplicate.body, std::string(kQueryRefused) + "duplicate field `path`");
}

// The look-up reads on the reader connection: it answers while a write
// holds the writer, and a path of 30,000 separators is answered like any.
TEST_F(ProjectRoutes, ResolveAnswersWhileTheWriterIsHeld) {
  h.add_project("app", "/w/app", "2025-01-01T00:00:00+00:00", "App");
  // The result has 6 + 2 * 30,000 = 60,006 characters, and its only stored parent lies 30,000
  // levels up.
  std::string deep = "/w/app";
  for (int i = 0; i < 30000; ++i) deep += "/x";

  // Two signals order the threads: "held" reports that the writer is locked, and "release" lets
  // the locking thread finish.
  std::promise<void> release;
  std::promise<void> held;
  // The async policy forces a separate thread. A deferred task would not start before get(), and
  // the wait for "held" would never end.
  auto writer = std::async(std::launch::async, [&] {
    db::ConnectionGuard guard = h.db()->writer->lock();
    held.set_value();
    release.get_future().wait();
  });
  // The look-up may start only once the lock is taken, otherwise it could finish early and prove
  // nothing.
  held.get_future().wait();
  auto resolved = std::async(std::launch::async, [&] {
    return h.call("GET", "/api/projects/resolve?path=" + deep).status;
  });
  // The result is kept and not asserted here, because leaving the test now would block for good:
  // the destructor of the writer's future waits for a thread that still waits for "release". The
  // time limit turns a blocked look-up into a failure instead of a hang.
  const bool answered = resolved.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  writer.get();
  EXPECT_TRUE(answered) << "the look-up waited for the writer";
  // By now the writer is free, so get() returns even if the look-up had been waiting for it.
  EXPECT_EQ(resolved.get(), 200u);
}

TEST_F(ProjectRoutes, UpdateStampsAndSetsOnlyGivenFields) {
  // Row b starts as the older one, so its move to the front of the list below can only come from
  // the new stamp.
  h.add_project("a", "/w/a", "2025-01-02T00:00:00+00:00", "alpha");
  h.add_project("b", "/w/b", "2025-01-01T00:00:00+00:00", "beta");
  h.exec("UPDATE projects SET description = 'd', language = 'Go' WHERE id = 'b'");

  // An empty object is a valid update that changes nothing but the stamp.
  auto reply = h.call("PATCH", "/api/projects/b", "{}");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  json body = reply.json();
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body.at("id"), "b");
  const std::string stamp = body.at("updated_at");
  EXPECT_TRUE(stamp.ends_with("+00:00"));
  EXPECT_EQ(h.text("SELECT updated_at FROM projects WHERE id = 'b'"), stamp);
  EXPECT_EQ(ids_of(h.call("GET", "/api/projects").json().at("projects")),
            (std::vector<std::string>{"b", "a"}));

  struct Case {
    std::string body;
    std::string name, description, language, framework;
  };
  // The cases build on each other, so each row lists the state after all patches so far. Null and
  // an absent field both leave the old value, while an empty text replaces it: "d" stays in the
  // first case and is gone from the second on. The array form has five places, name first and
  // framework last.
  const std::vector<Case> cases = {
      {R"({"name":null,"framework":null})", "beta", "d", "Go", "NULL"},
      {R"({"description":""})", "beta", "", "Go", "NULL"},
      {R"({"name":"A","folder_path":"/x","auto_sync":false})", "A", "", "Go", "NULL"},
      {R"(["B",null,null,null,"F"])", "B", "", "Go", "F"},
      {R"({"language":"Rust"})", "B", "", "Rust", "F"},
  };
  for (const Case& c : cases) {
    auto r = h.call("PATCH", "/api/projects/b", c.body);
    ASSERT_EQ(r.status, 200u) << c.body;
    const std::string row = " FROM projects WHERE id = 'b'";
    EXPECT_EQ(h.text("SELECT name" + row), c.name) << c.body;
    EXPECT_EQ(h.text("SELECT description" + row), c.description) << c.body;
    EXPECT_EQ(h.text("SELECT language" + row), c.language) << c.body;
    EXPECT_EQ(h.text("SELECT framework" + row), c.framework) << c.body;
    // The stamp in the answer is the stored one, also when only a single field was sent.
    EXPECT_EQ(h.text("SELECT updated_at" + row), r.json().at("updated_at")) << c.body;
  }
  // The third case also sent a folder and auto_sync false. Neither can be changed by this route,
  // so both keep their first values.
  EXPECT_EQ(h.text("SELECT folder_path FROM projects WHERE id = 'b'"), "/w/b");
  EXPECT_EQ(h.scalar("SELECT auto_sync FROM projects WHERE id = 'b'"), 1);
}

TEST_F(ProjectRoutes, UpdateRefusals) {
  h.add_project("a", "/w/a", "2025-01-02T00:00:00+00:00", "alpha");
  struct Case {
    std::string target;
    std::optional<std::string> body;  // none: no content type
    unsigned status;
    std::string text;
  };
  // The checks have an order: without a content type even an unknown id gets 415, so the header is
  // judged before the project is looked up. An empty body is different from none, as it has the
  // content type and fails in parsing with 400. Ids are case-sensitive here too: "A" does not find
  // "a".
  const std::vector<Case> cases = {
      {"/api/projects/a", R"({"name":5})", 422, kBodyRefused},
      {"/api/projects/a", R"({"name":"A","name":"B"})", 422, kBodyRefused},
      {"/api/projects/a", R"(["A"])", 422, kBodyRefused},
      {"/api/projects/a", "", 400, "Failed to parse the request body as JSON: "},
      {"/api/projects/unknown", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/projects/A", "{}", 404, R"({"error":"Project not found"})"},
      {"/api/projects/unknown", R"({"name":"x"})", 404, R"({"error":"Project not found"})"},
  };
  for (const Case& c : cases) {
    auto reply = h.call("PATCH", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body.value_or("-");
    EXPECT_TRUE(starts_with(reply.body, c.text)) << reply.body;
  }
  // A refused update must not touch the row, not even its stamp, and an unknown id must not add
  // one.
  EXPECT_EQ(h.text("SELECT name FROM projects WHERE id = 'a'"), "alpha");
  EXPECT_EQ(h.text("SELECT updated_at FROM projects WHERE id = 'a'"), "2025-01-02T00:00:00+00:00");
  EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM projects"), 1);
}

// Everything that hangs on a project, for project `p` with session `s` and
// for project `q` with session `t`; q's skill is also linked to session s.
void add_dependants(ProjectHarness& h, const std::string& p, const std::string& s) {
  // The session goes in first because the rows after it refer to it by id.
  h.exec(
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) "
      "VALUES ('" +
      s + "', '" + p + "', '/t/" + s +
      ".jsonl', 'claude_code', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  // "needle" and the session id form a single word, "needles" for s and "needlet" for t, so a
  // full-text search can tell the rows of the two projects apart.
  h.exec(
      "INSERT INTO session_messages (session_id, sequence_num, role, search_content, "
      "timestamp) VALUES ('" +
      s + "', 1, 'user', 'needle" + s + " text', 't')");
  h.exec(
      "INSERT INTO session_markers (session_id, event_index, marker_type, label, created_at) "
      "VALUES ('" +
      s + "', 0, 'ship', 'L', 't')");
  h.exec(
      "INSERT INTO memories (project_id, session_id, memory_type, title, content, "
      "extracted_at) VALUES ('" +
      p + "', '" + s + "', 'fact', 'needle" + s + "', 'c', 't')");
  // last_insert_rowid() stands for the memory inserted just before, so no other insert may come
  // between the two statements.
  h.exec(
      "INSERT INTO memory_embeddings (memory_id, embedding) VALUES (last_insert_rowid(), x'00')");
  h.exec(
      "INSERT INTO skills (project_id, session_id, name, description, extracted_at) "
      "VALUES ('" +
      p + "', '" + s + "', 'needle" + s + "', 'd', 't')");
  h.exec("INSERT INTO skill_embeddings (skill_id, embedding) VALUES (last_insert_rowid(), x'00')");
  // The last insert is now the skill_embeddings row, so its rowid must equal the skill's id for
  // this link to name the right skill.
  h.exec("INSERT INTO skill_sessions (skill_id, session_id) VALUES (last_insert_rowid(), '" + s +
         "')");
  h.exec(
      "INSERT INTO session_context (session_id, project_id, created_at, updated_at) "
      "VALUES ('" +
      s + "', '" + p + "', 't', 't')");
}

TEST_F(ProjectRoutes, DeleteCascadesAndKeepsTheIndexesClean) {
  h.add_project("p", "/w/p", "2025-01-01T00:00:00+00:00");
  h.add_project("q", "/w/q", "2025-01-01T00:00:00+00:00");
  add_dependants(h, "p", "s");
  add_dependants(h, "q", "t");
  // q's skill is also linked to p's session.
  h.exec(
      "INSERT INTO skill_sessions (skill_id, session_id) "
      "SELECT id, 's' FROM skills WHERE project_id = 'q'");

  // The route pays no attention to a body, so text that is not JSON does not stop the delete.
  auto first = h.call("DELETE", "/api/projects/p", "not json at all");
  EXPECT_EQ(first.status, 204u);
  EXPECT_TRUE(first.body.empty());
  auto second = h.call("DELETE", "/api/projects/p");
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(second.json(), json({{"error", "Project not found"}}));
  // Other letter case must not reach project q, whose rows are counted below.
  EXPECT_EQ(h.call("DELETE", "/api/projects/Q").status, 404u);

  struct Count {
    const char* table;
    std::int64_t left;  // rows of q only
  };
  // Whole tables are counted, so 1 means that only q's row is left. skill_sessions held three
  // links before: p's skill with s, q's skill with t, and q's skill with s. The last one goes with
  // the session although its skill stays.
  for (const Count& c : std::vector<Count>{{"projects", 1},
                                           {"sessions", 1},
                                           {"session_messages", 1},
                                           {"session_markers", 1},
                                           {"memories", 1},
                                           {"memory_embeddings", 1},
                                           {"skills", 1},
                                           {"skill_embeddings", 1},
                                           {"skill_sessions", 1},
                                           {"session_context", 1}}) {
    EXPECT_EQ(h.scalar(std::string("SELECT COUNT(*) FROM ") + c.table), c.left) << c.table;
  }
  // The count above does not tell which link survived. This one shows that it is the link to q's
  // own session.
  EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM skill_sessions WHERE session_id = 't'"), 1);
  EXPECT_EQ(h.scalar("SELECT total_memories_extracted FROM memory_settings"), 0);

  // Deleting table rows is not enough, since the search indexes could still hold their words. For
  // each index, p's word must find nothing and q's word exactly one entry.
  for (const char* fts : {"session_messages_fts", "memories_fts", "skills_fts"}) {
    EXPECT_EQ(
        h.scalar(std::string("SELECT COUNT(*) FROM ") + fts + " WHERE " + fts + " MATCH 'needles'"),
        0)
        << fts;
    EXPECT_EQ(
        h.scalar(std::string("SELECT COUNT(*) FROM ") + fts + " WHERE " + fts + " MATCH 'needlet'"),
        1)
        << fts;
    // The guard lives until the end of the loop body, so the writer is free again before the next
    // index is queried.
    db::ConnectionGuard guard = h.db()->writer->lock();
    // Inserting into the column named after the table hands the index a command instead of a row.
    // The check fails if the index is inconsistent, and the returned code lets the test name the
    // index concerned.
    EXPECT_EQ(guard.connection().tryExec(std::string("INSERT INTO ") + fts + "(" + fts +
                                         ") VALUES ('integrity-check')"),
              SQLITE_OK)
        << fts;
  }
}

// ---- over the in-memory store ----

std::vector<std::string> names_of(const json& projects) {
  std::vector<std::string> out;
  for (const json& p : projects) out.push_back(p.at("name").get<std::string>());
  return out;
}

class EphemeralProjects : public ::testing::Test {
 protected:
  // The id is returned for use in later paths. Since EXPECT_EQ does not stop the helper, a refused
  // create then ends in an exception from at("id") if the reply lacks that key.
  std::string create(const std::string& name, const std::string& folder) {
    auto reply =
        h.call("POST", "/api/projects", json({{"name", name}, {"folder_path", folder}}).dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json().at("id");
  }
  // Sessions are written directly to the store. The single message makes a kept session differ
  // from a removed one when messages are counted.
  void add_session(const std::string& id, const std::string& project) {
    h.ephemeral()->insert_ephemeral_session(id, project, "/t/" + id, "claude_code", std::nullopt, 1,
                                            10, false, false, {ephemeral::EphemeralMessage{}});
  }

  ProjectHarness h{ProjectHarness::Mode::Ephemeral};
};

TEST_F(EphemeralProjects, ListSortsByNameBytesAndCutsThePage) {
  for (const char* name : {"alpha", "Zeta", "abc", "ab"}) create(name, std::string("/w/") + name);

  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // Unlike the database list, a negative offset here leaves the page empty and does not count as
  // 0. Upper case sorts first because "Z" has a lower byte value than "a".
  const std::vector<Case> cases = {
      {"", {"Zeta", "ab", "abc", "alpha"}},
      {"?limit=0", {}},
      {"?limit=2&offset=1", {"ab", "abc"}},
      {"?offset=4", {}},
      {"?limit=-1&offset=2", {"abc", "alpha"}},
      {"?offset=-5", {}},  // read as a huge unsigned count
  };
  for (const Case& c : cases) {
    auto reply = h.call("GET", "/api/projects" + c.query);
    ASSERT_EQ(reply.status, 200u) << c.query;
    json body = reply.json();
    EXPECT_EQ(names_of(body.at("projects")), c.names) << c.query;
    EXPECT_EQ(body.at("total"), 4) << c.query;
  }
  json first = h.call("GET", "/api/projects?limit=1").json().at("projects").at(0);
  // The size together with the four keys rules out further fields, such as those the database
  // detail carries.
  EXPECT_EQ(first.size(), 4u);
  for (const char* key : {"id", "name", "folder_path", "created_at"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
}

TEST_F(EphemeralProjects, CreateForAKnownFolderAnswersTheStoredProject) {
  auto first = h.call("POST", "/api/projects",
                      R"({"name":"First","folder_path":"/w/app","language":"C++"})");
  ASSERT_EQ(first.status, 200u);
  auto second = h.call("POST", "/api/projects", R"({"name":"Second","folder_path":"/w/app"})");
  ASSERT_EQ(second.status, 200u);
  // The second create is no error and no rename: it gets the first reply again, byte for byte, so
  // its own name is dropped.
  EXPECT_EQ(first.body, second.body);
  json body = second.json();
  EXPECT_EQ(body.at("name"), "First");
  EXPECT_TRUE(body.at("created_at").get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(h.call("GET", "/api/projects").json().at("total"), 1);
}

TEST_F(EphemeralProjects, ConcurrentCreatesForOneFolderMakeOneProject) {
  // All elements exist before the threads start, so each thread can fill its own one without a
  // lock.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto reply = h.call("POST", "/api/projects",
                          R"({"name":"n)" + std::to_string(i) + R"(","folder_path":"/w/same"})");
      ids[i] = reply.json().at("id");
    });
  }
  // The ids may be read only after all threads have finished.
  for (auto& t : threads) t.join();
  // The set folds equal ids together, so eight calls for one folder must leave a single entry.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(h.call("GET", "/api/projects").json().at("total"), 1);
}

TEST_F(EphemeralProjects, DetailResolveAndUpdate) {
  const std::string id = create("App", "/w/app");

  auto detail = h.call("GET", "/api/projects/" + id);
  ASSERT_EQ(detail.status, 200u);
  json project = detail.json();
  EXPECT_EQ(project.size(), 4u);
  EXPECT_EQ(project.at("folder_path"), "/w/app");
  EXPECT_EQ(h.call("GET", "/api/projects/nope").json(), json({{"error", "Project not found"}}));

  auto resolved = h.call("GET", "/api/projects/resolve?path=/w/app");
  ASSERT_EQ(resolved.status, 200u);
  EXPECT_EQ(resolved.json(), json({{"folder_path", "/w/app"}, {"id", id}, {"name", "App"}}));
  // The database look-up finds a project for paths like these, but in memory only the exact folder
  // text counts.
  for (const char* path : {"/w/app/", "/w/app/src", "/W/app"}) {
    auto missing = h.call("GET", std::string("/api/projects/resolve?path=") + path);
    EXPECT_EQ(missing.status, 404u) << path;
    EXPECT_EQ(missing.json(), json({{"error", std::string("No project found for path: ") + path}}));
  }

  // Only the name is kept in memory; the answer carries a fresh stamp.
  auto ignored = h.call("PATCH", "/api/projects/" + id, R"({"description":"d","language":"x"})");
  ASSERT_EQ(ignored.status, 200u);
  EXPECT_EQ(ignored.json().at("id"), id);
  EXPECT_TRUE(ignored.json().at("updated_at").get<std::string>().ends_with("+00:00"));
  // The update stamp appears only in the answer to the patch. The detail is the same as before,
  // with no new field.
  EXPECT_EQ(h.call("GET", "/api/projects/" + id).json(), project);

  // The copy gets the same change as the store, so the comparison would reveal any other field
  // that moved.
  ASSERT_EQ(h.call("PATCH", "/api/projects/" + id, R"({"name":"Renamed"})").status, 200u);
  project["name"] = "Renamed";
  EXPECT_EQ(h.call("GET", "/api/projects/" + id).json(), project);

  auto unknown = h.call("PATCH", "/api/projects/nope", R"({"name":"x"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.json(), json({{"error", "Project not found"}}));
  EXPECT_EQ(h.call("GET", "/api/projects").json().at("total"), 1);
}

TEST_F(EphemeralProjects, DeleteRemovesTheProjectAndItsSessionsOnly) {
  const std::string gone = create("Gone", "/w/gone");
  const std::string kept = create("Kept", "/w/kept");
  add_session("g1", gone);
  add_session("g2", gone);
  add_session("k1", kept);

  auto first = h.call("DELETE", "/api/projects/" + gone);
  EXPECT_EQ(first.status, 204u);
  EXPECT_TRUE(first.body.empty());
  // The first delete must have removed the project for this one to give 404.
  auto second = h.call("DELETE", "/api/projects/" + gone);
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(second.json(), json({{"error", "Project not found"}}));

  EXPECT_FALSE(h.ephemeral()->get_ephemeral_session("g1"));
  EXPECT_FALSE(h.ephemeral()->get_ephemeral_session("g2"));
  // Messages go with their session, and asking for those of a removed session gives an empty list.
  EXPECT_TRUE(h.ephemeral()->get_ephemeral_messages("g1").empty());
  EXPECT_TRUE(h.ephemeral()->get_ephemeral_session("k1"));
  EXPECT_EQ(h.ephemeral()->get_ephemeral_messages("k1").size(), 1u);
  // The folder of the deleted project no longer resolves, while the other one still does.
  EXPECT_EQ(h.call("GET", "/api/projects/resolve?path=/w/gone").status, 404u);
  EXPECT_EQ(h.call("GET", "/api/projects/resolve?path=/w/kept").status, 200u);
}

}  // namespace
}  // namespace ormelk::api
