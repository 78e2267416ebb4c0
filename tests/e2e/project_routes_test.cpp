// The project routes of the built service over HTTP, with the database and
// with the in-memory store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"
#include "support/process.hpp"

namespace {

using nlohmann::json;
using ormelk::testing::http_request;
using ormelk::testing::HttpReply;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;

const std::vector<std::string> kJsonHeaders = {"Content-Type: application/json"};

// A status other than 200 is recorded as a failure but does not stop the caller, so a refused
// create goes on to the parse. An object without "id" gives an empty string, and a body that is
// not JSON throws and ends the test.
std::string create(std::uint16_t port, const std::string& name, const std::string& folder) {
  HttpReply reply = http_request(port, "POST", "/api/projects", kJsonHeaders,
                                 json({{"name", name}, {"folder_path", folder}}).dump());
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return json::parse(reply.body).value("id", "");
}

// The ids keep the order of the reply, so callers that compare the whole vector check the sorting
// as well as the membership.
std::vector<std::string> listed_ids(std::uint16_t port) {
  HttpReply reply = http_request(port, "GET", "/api/projects");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  const json body = json::parse(reply.body);
  std::vector<std::string> ids;
  for (const json& p : body.at("projects")) ids.push_back(p.at("id"));
  return ids;
}

// A ServiceConfig left at its defaults gives the in-memory store, as EphemeralForms uses it; the
// tests that need the database take this one.
ServiceConfig database_config() {
  ServiceConfig config;
  config.storage = "db";
  return config;
}

TEST(ProjectRoutesE2e, DatabaseLifecycle) {
  ServiceUnderTest service(database_config());
  ASSERT_TRUE(service.start()) << service.log();
  const std::uint16_t port = service.port();

  // The second folder is a transcript folder named "-x-tool", the form the working folder /x/tool
  // takes when its slashes become dashes. The resolve loop below depends on that pair.
  const std::string app = create(port, "App", "/w/app");
  const std::string tool =
      create(port, "Tool", service.home().string() + "/.claude/projects/-x-tool");
  // The project created last comes first.
  EXPECT_EQ(listed_ids(port), (std::vector<std::string>{tool, app}));

  // The folder alone decides what a duplicate is: another name for /w/app is still refused, and
  // the message repeats the folder.
  HttpReply duplicate = http_request(port, "POST", "/api/projects", kJsonHeaders,
                                     R"({"name":"Again","folder_path":"/w/app"})");
  EXPECT_EQ(duplicate.status, 409u);
  EXPECT_EQ(duplicate.body, R"({"error":"Project already exists for path: /w/app"})");

  HttpReply detail = http_request(port, "GET", "/api/projects/" + app);
  ASSERT_EQ(detail.status, 200u);
  EXPECT_EQ(detail.header("content-type"), "application/json");
  // The create request never sent auto_sync, so this is the value a new project starts with.
  EXPECT_EQ(json::parse(detail.body).at("auto_sync"), true);
  EXPECT_EQ(http_request(port, "GET", "/api/projects/missing").body,
            R"({"error":"Project not found"})");

  // The first three paths must find App: the folder itself, the folder with a trailing slash, and
  // a file below it. /x/tool is no prefix match at all and is found through the "-x-tool"
  // transcript folder.
  for (const char* path : {"/w/app", "/w/app/", "/w/app/src/main.cpp", "/x/tool"}) {
    HttpReply resolved =
        http_request(port, "GET", std::string("/api/projects/resolve?path=") + path);
    ASSERT_EQ(resolved.status, 200u) << path;
    EXPECT_EQ(json::parse(resolved.body).at("id"), std::string(path) == "/x/tool" ? tool : app);
  }
  // The message gives the path as it was asked for, with its trailing slash.
  HttpReply unknown = http_request(port, "GET", "/api/projects/resolve?path=/elsewhere/");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"No project found for path: /elsewhere/"})");

  // An empty object changes no field, yet the PATCH moves App ahead of Tool, the reverse of the
  // order after the creates.
  HttpReply touched = http_request(port, "PATCH", "/api/projects/" + app, kJsonHeaders, "{}");
  EXPECT_EQ(touched.status, 200u);
  EXPECT_EQ(listed_ids(port), (std::vector<std::string>{app, tool}));

  HttpReply analytics = http_request(port, "GET", "/api/projects/" + app + "/analytics");
  EXPECT_EQ(analytics.status, 200u);
  EXPECT_EQ(json::parse(analytics.body).at("stats").at("total_sessions"), 0);

  EXPECT_EQ(http_request(port, "DELETE", "/api/projects/" + app).status, 204u);
  // The first DELETE removed the project, so a repeat is a 404, and the list shows that Tool was
  // left alone.
  EXPECT_EQ(http_request(port, "DELETE", "/api/projects/" + app).status, 404u);
  EXPECT_EQ(listed_ids(port), (std::vector<std::string>{tool}));
}

// The in-memory store answers the same routes with other rules than the database: a repeated
// folder is no conflict, and resolve compares folders exactly.
TEST(ProjectRoutesE2e, EphemeralForms) {
  ServiceUnderTest service;
  ASSERT_TRUE(service.start()) << service.log();
  const std::uint16_t port = service.port();

  const std::string id = create(port, "App", "/w/app");
  // create() itself expects a 200, so this also shows that there is no 409. The first project
  // comes back and keeps its name, as the list below confirms.
  EXPECT_EQ(create(port, "Other name", "/w/app"), id);
  json listed = json::parse(http_request(port, "GET", "/api/projects").body);
  ASSERT_EQ(listed.at("total"), 1);
  // size() of a JSON object counts its keys, so a field added to this form of the list fails here.
  EXPECT_EQ(listed.at("projects").at(0).size(), 4u);
  EXPECT_EQ(listed.at("projects").at(0).at("name"), "App");

  // The trailing slash alone makes this a miss, where the database finds the project.
  EXPECT_EQ(http_request(port, "GET", "/api/projects/resolve?path=/w/app/").status, 404u);
  EXPECT_EQ(http_request(port, "GET", "/api/projects/resolve?path=/w/app").status, 200u);
  EXPECT_EQ(http_request(port, "GET", "/api/projects/" + id + "/analytics").status, 200u);
  EXPECT_EQ(http_request(port, "DELETE", "/api/projects/" + id).status, 204u);
  EXPECT_EQ(http_request(port, "GET", "/api/projects/" + id).status, 404u);
}

// Every byte but an ASCII letter or digit as a percent escape.
std::string query_escaped(const std::string& text) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values other than
  // EOF, and a signed char would make the bytes of "é" negative.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Always two hex digits: "/" becomes %2F, and "é", two bytes in UTF-8, becomes %C3%A9.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One "tools/call" line with its line feed.
std::string tool_call(int id, const std::string& name, const json& arguments) {
  // dump() without an indent writes no line breaks and escapes those inside strings, so the line
  // feed added at the end is the only one and marks the end of the message.
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

// A working folder finds the project stored under its transcript folder as
// the coding tool names it (every character but an ASCII letter or digit as
// "-", one per UTF-16 code unit): by the resolve route, by context search
// and as the MCP tools' default, which is the coding tool's working folder.
// Those three need the database; the in-memory store finds folders exactly.
TEST(ProjectRoutesE2e, WorkingFoldersFindTheirCodingToolTranscriptFolder) {
  ServiceUnderTest service(database_config());
  ASSERT_TRUE(service.start()) << service.log();
  const std::uint16_t port = service.port();
  const std::string home = service.home().string();
  // mkdtemp's folder names hold ASCII letters and digits only.
  std::string home_named;
  // Only slashes are replaced, so /tmp/ab gives -tmp-ab. That is enough only while the path has no
  // other character that the coding tool would turn into a dash.
  for (char c : home) home_named += c == '/' ? '-' : c;

  struct Case {
    std::string folder;  // below HOME/w
    std::string named;   // the transcript folder's name after HOME's and "-w-"
  };
  // The transcript names must differ from one another, because all cases share one database and a
  // second create for the same folder would be a 409.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"my_app", "my-app"},
      {"site.io", "site-io"},
      {"two words", "two-words"},
      {"caf\xc3\xa9", "caf-"},         // U+00E9: one code unit
      {"x\xf0\x9f\x9a\x80y", "x--y"},  // U+1F680: two code units
  };
  for (const Case& c : cases) {
    const std::string working = home + "/w/" + c.folder;
    // The shell command below changes into this folder, so it has to exist; the transcript folder
    // is only named in the create request.
    std::filesystem::create_directories(working);
    // With a home of /tmp/ab, my_app is stored under /tmp/ab/.claude/projects/-tmp-ab-w-my-app.
    const std::string id =
        create(port, c.folder, home + "/.claude/projects/" + home_named + "-w-" + c.named);
    SCOPED_TRACE(c.named);

    HttpReply resolved =
        http_request(port, "GET", "/api/projects/resolve?path=" + query_escaped(working));
    ASSERT_EQ(resolved.status, 200u) << resolved.body;
    EXPECT_EQ(json::parse(resolved.body).at("id"), id);
    EXPECT_EQ(
        http_request(port, "GET", "/api/projects/resolve?path=" + query_escaped(working + "/"))
            .status,
        200u);

    HttpReply searched = http_request(port, "POST", "/api/context/search", kJsonHeaders,
                                      json({{"project_path", working}}).dump());
    ASSERT_EQ(searched.status, 200u) << searched.body;
    // The project was created with the folder's own name, so the name in the reply tells which
    // project was matched.
    EXPECT_EQ(json::parse(searched.body).at("project_name"), c.folder);

    // The cd sets the working folder the tools fall back on, and exec replaces the shell, so the
    // status checked below is the program's own. The single quotes keep the space in "two words"
    // together.
    const std::string command = "cd '" + working + "' && exec '" + ORMELK_BINARY + "' --mcp -c '" +
                                service.config_file().string() + "'";
    // Neither call names a project, so both depend on the default.
    auto mcp = ormelk::testing::run_process(
        {"/bin/sh", "-c", command}, ormelk::testing::service_env(service.home()),
        tool_call(1, "dovra_search_memories", json::object()) +
            tool_call(2, "dovra_get_session_context", {{"session_id", "s"}}));
    ASSERT_EQ(mcp.status, 0) << mcp.err;
    std::istringstream lines(mcp.out);
    std::vector<std::string> texts;
    // Each output line is one reply. An error reply has no "result", so at() throws and the test
    // fails.
    for (std::string line; std::getline(lines, line);) {
      texts.push_back(json::parse(line).at("result").at("content").at(0).at("text"));
    }
    ASSERT_EQ(texts.size(), 2u) << mcp.out;
    EXPECT_EQ(texts[0], "No memories found in project '" + c.folder + "'.");
    // rfind with position 0 can match only at the very start, so this tests a prefix: 0 on a
    // match, npos otherwise.
    EXPECT_EQ(texts[1].rfind("## Session Context for " + c.folder + "\n", 0), 0u) << texts[1];
  }
}

// With the database file removed under it, the service must not answer a
// write as done: it would be gone at the next start.
TEST(ProjectRoutesE2e, WritesAfterTheDatabaseFileWasRemovedAreRefused) {
  ServiceUnderTest service(database_config());
  ASSERT_TRUE(service.start()) << service.log();
  const std::uint16_t port = service.port();
  create(port, "Kept", "/w/kept");

  const std::filesystem::path file = service.home() / "data" / "dovra.db";
  // SQLite keeps its write-ahead log and shared memory in the two side files. remove() returns
  // false for a file that is not there, so it does not matter whether they exist at this moment.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);

  // The second write checks that the refusal lasts and is not a single error after which writes
  // pass again.
  for (const char* folder : {"/w/lost", "/w/lost-too"}) {
    HttpReply refused = http_request(port, "POST", "/api/projects", kJsonHeaders,
                                     json({{"name", "Lost"}, {"folder_path", folder}}).dump());
    EXPECT_GE(refused.status, 500u) << refused.body;
    EXPECT_NE(refused.body.find("was removed or replaced"), std::string::npos) << refused.body;
  }
  EXPECT_TRUE(service.process().wait_for_stderr(
      "was removed or replaced while the service runs; writes are refused"))
      << service.log();
  // Only the writes are refused: the process keeps running and answers its health route.
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200u);
}

}  // namespace
