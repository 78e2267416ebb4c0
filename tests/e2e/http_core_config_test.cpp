// The configuration routes of the built service: watch paths, AI settings,
// the read-only switch and the configuration view with its environment
// overrides, all against the real config.toml.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"

namespace {

using ormelk::testing::http_request;
using ormelk::testing::HttpReply;
using ormelk::testing::read_file;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;

// Changes settings over HTTP and follows them through three places: the reply, a later read
// through the API, and the text and mode of the config file. Replies are mostly compared as whole
// strings, so the order of their keys counts too. Watch paths are addressed by their position in
// the list, which shifts after a removal, so the steps within a test depend on those before them.
// The environment can replace values in the view and can block changes, and the last test has no
// file at all.
const std::string kJson = "Content-Type: application/json";
// The delimiter x is needed because the text itself contains a closing parenthesis followed by a
// quote, which would end a plain raw string.
constexpr const char* kReadOnly =
    R"x({"error":"Configuration is read-only (DOVRA_CONFIG_READONLY=true)"})x";
// What the service reports when the file has no AI settings: no provider and the four switches on.
// The full configuration view contains the same object.
constexpr const char* kDefaultAi =
    R"({"provider":null,"title_generation":true,"marker_detection":true,)"
    R"("memory_extraction":true,"skills_discovery":true})";

ServiceConfig with_one_watch_path() {
  ServiceConfig config;
  config.tail = "[[watch]]\npath = \"~/projects\"\nparser = \"claude_code\"\nenabled = true\n";
  return config;
}

// The mask drops the file type, so a regular file with mode 0100600 gives 0600. A missing file
// gives 0, which differs from the mode the tests expect.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace

TEST(HttpCoreConfig, WatchPathsAreListedAddedAndRemoved) {
  ServiceUnderTest service(with_one_watch_path());
  ASSERT_TRUE(service.start()) << service.log();
  const auto port = service.port();

  // The path is listed as it was written, with "~" not expanded.
  HttpReply listed = http_request(port, "GET", "/api/config/watch");
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(
      listed.body,
      R"({"watch_paths":[{"enabled":true,"index":0,"parser":"claude_code","path":"~/projects"}]})");

  HttpReply added =
      http_request(port, "POST", "/api/config/watch", {kJson}, R"({"path":"/code/a"})");
  // Only a path was sent; the parser and the enabled flag come from defaults. The reply holds the
  // whole list, not just the new entry.
  EXPECT_EQ(added.status, 201u);
  EXPECT_EQ(
      added.body,
      R"({"watch_paths":[{"enabled":true,"index":0,"parser":"claude_code","path":"~/projects"},)"
      R"({"enabled":true,"index":1,"parser":"claude_code","path":"/code/a"}]})");
  // The file can hold the API key, so after a change it must still be readable and writable by its
  // owner only.
  EXPECT_EQ(file_mode(service.config_file()), 0600u);

  HttpReply duplicate =
      http_request(port, "POST", "/api/config/watch", {kJson}, R"({"path":"/code//a/"})");
  // "/code//a/" and "/code/a" count as the same path: the doubled and the trailing slash do not
  // make it a new entry.
  EXPECT_EQ(duplicate.status, 409u);
  EXPECT_EQ(duplicate.body, R"({"error":"Watch path already exists"})");

  // A JSON array is taken as well, with the fields in the order path, parser, enabled.
  HttpReply array =
      http_request(port, "POST", "/api/config/watch", {kJson}, R"(["/code/b","other",false])");
  EXPECT_EQ(array.status, 201u);
  const std::string saved = read_file(service.config_file());
  EXPECT_NE(saved.find("path = \"/code/b\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("parser = \"other\""), std::string::npos) << saved;

  // Three entries exist by now, with indexes 0 to 2, so 3 is the first one past the end.
  HttpReply out_of_range = http_request(port, "DELETE", "/api/config/watch/3");
  EXPECT_EQ(out_of_range.status, 404u);
  EXPECT_EQ(out_of_range.body, R"({"error":"Watch path index out of range"})");
  HttpReply negative = http_request(port, "DELETE", "/api/config/watch/-1");
  // -1 does not parse as an index at all, so it is refused as a bad URL with 400, not looked up
  // and reported as 404. The rfind from position 0 tests for a prefix.
  EXPECT_EQ(negative.status, 400u);
  EXPECT_EQ(negative.body.rfind("Invalid URL: ", 0), 0u) << negative.body;

  // "+0" parses as 0 and removes the first entry. The others move down: "/code/a" from 1 to 0 and
  // "/code/b" from 2 to 1.
  HttpReply removed = http_request(port, "DELETE", "/api/config/watch/+0");
  EXPECT_EQ(removed.status, 204u);
  EXPECT_TRUE(removed.body.empty());
  EXPECT_EQ(http_request(port, "GET", "/api/config/watch").body,
            R"({"watch_paths":[{"enabled":true,"index":0,"parser":"claude_code","path":"/code/a"},)"
            R"({"enabled":false,"index":1,"parser":"other","path":"/code/b"}]})");
  EXPECT_EQ(file_mode(service.config_file()), 0600u);
}

// An addition reads the list, extends it and writes it back. If two of them overlapped, one could
// overwrite the other's entry although both had answered 201.
TEST(HttpCoreConfig, ParallelAdditionsKeepEveryEntry) {
  ServiceUnderTest service;
  ASSERT_TRUE(service.start()) << service.log();
  constexpr int kPosts = 16;
  std::vector<std::future<unsigned>> posts;
  for (int i = 0; i < kPosts; ++i) {
    // The async policy gives each request its own thread; the default policy may put the call off
    // until get() and so run them one by one. The number is captured by copy because the loop goes
    // on changing it.
    posts.push_back(std::async(std::launch::async, [&service, i] {
      return http_request(service.port(), "POST", "/api/config/watch", {kJson},
                          R"({"path":"/parallel/)" + std::to_string(i) + "\"}")
          .status;
    }));
  }
  // get() waits for its request, so after this loop all the additions are finished and the list
  // can be read.
  for (auto& post : posts) EXPECT_EQ(post.get(), 201u);
  const std::string listed = http_request(service.port(), "GET", "/api/config/watch").body;
  for (int i = 0; i < kPosts; ++i) {
    // The closing quote belongs to the search text, otherwise "/parallel/1" would also be found in
    // "/parallel/10".
    EXPECT_NE(listed.find("\"path\":\"/parallel/" + std::to_string(i) + "\""), std::string::npos)
        << i << " " << listed;
  }
  // The list started empty, so sixteen entries reach index 15.
  EXPECT_NE(listed.find("\"index\":" + std::to_string(kPosts - 1) + ","), std::string::npos);
  EXPECT_EQ(file_mode(service.config_file()), 0600u);
}

TEST(HttpCoreConfig, AiSettingsAreReadAndChanged) {
  ServiceUnderTest service;
  ASSERT_TRUE(service.start()) << service.log();
  const auto port = service.port();

  HttpReply initial = http_request(port, "GET", "/api/config/ai");
  EXPECT_EQ(initial.status, 200u);
  EXPECT_EQ(initial.body, kDefaultAi);

  HttpReply changed =
      http_request(port, "PUT", "/api/config/ai", {kJson},
                   R"({"provider":"claude_code","title_generation":false,"x":[1]})");
  EXPECT_EQ(changed.status, 200u);
  // Fields that the request leaves out keep their values, and the unknown key "x" is ignored.
  EXPECT_EQ(changed.body,
            R"({"provider":"claude_code","title_generation":false,"marker_detection":true,)"
            R"("memory_extraction":true,"skills_discovery":true})");
  EXPECT_NE(read_file(service.config_file()).find("provider = \"claude_code\""), std::string::npos);

  // A null provider leaves it; a wrong type is refused and leaves the file.
  EXPECT_EQ(http_request(port, "PUT", "/api/config/ai", {kJson}, R"({"provider":null})").body,
            changed.body);
  const std::string before = read_file(service.config_file());
  HttpReply wrong_type =
      http_request(port, "PUT", "/api/config/ai", {kJson}, R"({"title_generation":"false"})");
  // The body is valid JSON but a string stands where a boolean belongs, which gives 422; malformed
  // JSON gives 400.
  EXPECT_EQ(wrong_type.status, 422u);
  EXPECT_NE(wrong_type.body.find("invalid type"), std::string::npos) << wrong_type.body;
  EXPECT_EQ(read_file(service.config_file()), before);

  // The general update changes only the AI settings.
  HttpReply general = http_request(port, "PUT", "/api/config", {kJson},
                                   R"({"ai":{"provider":"","skills_discovery":false},)"
                                   R"("server":{"port":1}})");
  EXPECT_EQ(general.status, 200u);
  EXPECT_EQ(general.body, R"({"success":true})");
  const std::string after = read_file(service.config_file());
  // An empty provider removes the setting from the file, whereas the null sent earlier left it as
  // it was.
  EXPECT_EQ(after.find("provider"), std::string::npos) << after;
  // The request also named port 1 for the server; the file still holds the real port.
  EXPECT_NE(after.find("port = " + std::to_string(port)), std::string::npos) << after;
  // title_generation is still false from the first change, since the general update did not
  // mention it.
  EXPECT_EQ(http_request(port, "GET", "/api/config/ai").body,
            R"({"provider":null,"title_generation":false,"marker_detection":true,)"
            R"("memory_extraction":true,"skills_discovery":false})");
  // A null in place of the AI object is accepted as well.
  EXPECT_EQ(http_request(port, "PUT", "/api/config", {kJson}, R"({"ai":null})").body,
            R"({"success":true})");
  EXPECT_EQ(file_mode(service.config_file()), 0600u);
}

TEST(HttpCoreConfig, ReadOnlySwitchRefusesChangesAfterTheReaders) {
  ServiceConfig config = with_one_watch_path();
  config.server_lines = {"api_key = \"file-held-key\""};
  ServiceUnderTest service(config);
  // "1" turns the switch on just as the "true" named in the error message does.
  ASSERT_TRUE(service.start({{"DOVRA_CONFIG_READONLY", "1"}})) << service.log();
  const auto port = service.port();
  const std::string bearer = "Authorization: Bearer file-held-key";
  const std::string before = read_file(service.config_file());

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::string body;
    unsigned status;
  };
  // Path, content type and body are read before the switch is looked at. A broken body therefore
  // gives 400, a missing content type 415, a wrong type 422 and a non-numeric index 400; only
  // requests that could have been carried out get 403. Reads are not affected.
  const std::vector<Case> cases{
      {"POST", "/api/config/watch", {bearer, kJson}, R"({"path":"/new"})", 403},
      {"DELETE", "/api/config/watch/0", {bearer}, "", 403},
      {"PUT", "/api/config/ai", {bearer, kJson}, R"({"provider":"x"})", 403},
      {"PUT", "/api/config", {bearer, kJson}, "{}", 403},
      {"POST", "/api/config/watch", {bearer, kJson}, R"({"path":)", 400},
      {"POST", "/api/config/watch", {bearer}, R"({"path":"/new"})", 415},
      {"PUT", "/api/config/ai", {bearer, kJson}, R"({"provider":1})", 422},
      {"DELETE", "/api/config/watch/zero", {bearer}, "", 400},
      {"GET", "/api/config/watch", {bearer}, "", 200},
      {"GET", "/api/config/ai", {bearer}, "", 200},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_request(port, c.method, c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, kReadOnly);
    }
  }
  // Compares the whole text, so even a rewrite with the same settings but another layout would be
  // noticed.
  EXPECT_EQ(read_file(service.config_file()), before);

  HttpReply view = http_request(port, "GET", "/api/config", {bearer});
  EXPECT_EQ(view.status, 200u);
  // The view tells that a key is set but not which one, and it lists overriding variables by name
  // without their values.
  EXPECT_NE(view.body.find(R"("has_api_key":true)"), std::string::npos) << view.body;
  EXPECT_NE(view.body.find(R"("readonly":true,"env_overrides":["DOVRA_CONFIG_READONLY"])"),
            std::string::npos)
      << view.body;
  EXPECT_EQ(view.body.find("file-held-key"), std::string::npos) << view.body;
  // The service is stopped first so that the log searched next also covers its shutdown.
  EXPECT_EQ(service.interrupt(), 0);
  EXPECT_EQ(service.log().find("file-held-key"), std::string::npos);
}

// Each value differs from the file or needs conversion: "+8080" is read as 8080, and "~/elsewhere"
// is expanded to the home folder, unlike the watch path, which stays as written.
TEST(HttpCoreConfig, ViewShowsEnvironmentOverridesAndNeverTheKey) {
  ServiceUnderTest service(with_one_watch_path());
  ASSERT_TRUE(service.start({{"DOVRA_SERVER_HOST", "0.0.0.0"},
                             {"DOVRA_SERVER_PORT", "+8080"},
                             {"DOVRA_SERVER_API_KEY", "env-only-key"},
                             {"DOVRA_DATA_DIR", "~/elsewhere"},
                             {"DOVRA_CONFIG_READONLY", "yes"}}))
      << service.log();
  // The key is sent in case the running service took it up as well; the view
  // must never show it.
  const std::string bearer = "Authorization: Bearer env-only-key";
  HttpReply view = http_request(service.port(), "GET", "/api/config", {bearer});
  EXPECT_EQ(view.status, 200u);
  EXPECT_EQ(view.header("content-type"), "application/json");
  const std::string home = service.home().string();
  // The home folder and the file path differ from run to run and are put in as they are, so they
  // must not contain characters that JSON would escape. The switch is listed among the overrides
  // although its value leaves "readonly" false.
  EXPECT_EQ(view.body,
            R"({"server":{"host":"0.0.0.0","port":8080,"has_api_key":true},)"
            R"("watch":[{"index":0,"path":"~/projects","parser":"claude_code","enabled":true}],)"
            R"("ai":)" +
                std::string(kDefaultAi) + R"(,"data_dir":")" + home +
                R"(/elsewhere","meta":{"file_path":")" + service.config_file().string() +
                R"(","readonly":false,"env_overrides":["DOVRA_SERVER_HOST","DOVRA_SERVER_PORT",)"
                R"("DOVRA_SERVER_API_KEY","DOVRA_DATA_DIR","DOVRA_CONFIG_READONLY"]}})");
  EXPECT_EQ(view.body.find("env-only-key"), std::string::npos);
  // "yes" is not the read-only switch.
  EXPECT_EQ(http_request(service.port(), "PUT", "/api/config/ai", {bearer, kJson}, "{}").status,
            200u);
}

// Reads and changes have to fail alike, with the same status and text, so a missing file is never
// treated as an empty configuration.
TEST(HttpCoreConfig, WithoutAFileEveryRouteAnswers500AndCreatesNone) {
  ServiceConfig config;
  config.write_file = false;
  ServiceUnderTest service(config);
  ASSERT_TRUE(service.start()) << service.log();
  const std::string expected = R"({"error":"Configuration error: Configuration file not found: )" +
                               service.config_file().string() + R"("})";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  for (const Case& c :
       {Case{"GET", "/api/config", ""}, Case{"GET", "/api/config/watch", ""},
        Case{"POST", "/api/config/watch", R"({"path":"/a"})"},
        Case{"DELETE", "/api/config/watch/0", ""}, Case{"GET", "/api/config/ai", ""},
        Case{"PUT", "/api/config/ai", "{}"}, Case{"PUT", "/api/config", "{}"}}) {
    std::vector<std::string> headers;
    // A request with a body needs its content type; without it the service would answer 415 before
    // it looked for the file.
    if (!c.body.empty()) headers.push_back(kJson);
    HttpReply reply = http_request(service.port(), c.method, c.path, headers, c.body);
    EXPECT_EQ(reply.status, 500u) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, expected) << c.method << " " << c.path;
  }
  // Not even the routes that write may create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(service.config_file()));
}
