// The configuration routes through the served router: edits of the file,
// their refusals, the read-only switch, and parallel additions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <vector>

#include "api/routes/served_router.hpp"

namespace ormelk::api {
namespace {

using routes_test::Reply;
using routes_test::ServerTest;

// Drives the configuration endpoints over HTTP against the server the fixture starts, and judges
// them by status, exact body and what the file at config_path_ holds afterwards. Each test calls
// start() first, and its later steps build on the entries that earlier ones left in the file. The
// read-only switch is an environment variable of the whole process, so it is unset again right
// after the requests that need it.
TEST_F(ServerTest, ConfigurationRoutesEditTheFile) {
  start();
  Reply added = json("POST", "/api/config/watch", R"({"path":"/code/a"})");
  EXPECT_EQ(added.status, 201u);
  EXPECT_EQ(
      added.body,
      R"({"watch_paths":[{"enabled":true,"index":0,"parser":"claude_code","path":"/code/a"}]})");
  // Doubled and trailing slashes do not make a new folder: this is /code/a again, hence a
  // conflict.
  EXPECT_EQ(json("POST", "/api/config/watch", R"({"path":"/code//a/"})").status, 409u);
  EXPECT_EQ(json("POST", "/api/config/watch", R"(["/code/b","other",false])").status, 201u);
  EXPECT_EQ(json("POST", "/api/config/watch", R"(["/code/c"])").status, 422u);
  EXPECT_EQ(request("POST", "/api/config/watch", R"({"path":"/x"})").status, 415u);

  Reply ai =
      json("PUT", "/api/config/ai", R"({"provider":"claude_code","title_generation":false})");
  EXPECT_EQ(ai.status, 200u);
  EXPECT_EQ(ai.body,
            R"({"provider":"claude_code","title_generation":false,"marker_detection":true,)"
            R"("memory_extraction":true,"skills_discovery":true})");
  // An empty provider clears the setting, which the view below shows as null. The port sent here
  // does not appear there: it still reports 19420.
  EXPECT_EQ(json("PUT", "/api/config", R"({"ai":{"provider":""},"server":{"port":1}})").body,
            R"({"success":true})");
  EXPECT_EQ(json("PUT", "/api/config/ai", R"({"provider":"a","provider":"b"})").status, 422u);

  // An index is a position in the list: once /code/a leaves slot 0, /code/b moves there and slot 1
  // is vacant.
  EXPECT_EQ(request("DELETE", "/api/config/watch/0").status, 204u);
  EXPECT_EQ(request("DELETE", "/api/config/watch/1").status, 404u);

  Reply view = request("GET", "/api/config");
  EXPECT_EQ(view.status, 200u);
  auto body = nlohmann::ordered_json::parse(view.body);
  EXPECT_EQ(body["watch"].dump(),
            R"([{"index":0,"path":"/code/b","parser":"other","enabled":false}])");
  EXPECT_EQ(body["ai"]["provider"], nullptr);
  // Still false from the earlier PUT: the later one named just the provider, and unnamed fields
  // keep their value.
  EXPECT_EQ(body["ai"]["title_generation"], false);
  EXPECT_EQ(body["server"].dump(), R"({"host":"127.0.0.1","port":19420,"has_api_key":false})");
  EXPECT_EQ(body["meta"]["file_path"], config_path_.string());

  ::setenv("DOVRA_CONFIG_READONLY", "true", 1);
  Reply locked = json("POST", "/api/config/watch", R"({"path":"/code/z"})");
  // Cut-off JSON answers 400 even now, so the body is parsed before the switch is consulted.
  Reply malformed = json("POST", "/api/config/watch", R"({"path":)");
  ::unsetenv("DOVRA_CONFIG_READONLY");
  EXPECT_EQ(locked.status, 403u);
  EXPECT_EQ(locked.body,
            R"x({"error":"Configuration is read-only (DOVRA_CONFIG_READONLY=true)"})x");
  EXPECT_EQ(malformed.status, 400u);

  std::filesystem::remove(config_path_);
  Reply gone = request("GET", "/api/config/watch");
  EXPECT_EQ(gone.status, 500u);
  EXPECT_NE(gone.body.find("Configuration error: Configuration file not found: "),
            std::string::npos);
}

TEST_F(ServerTest, ParallelAdditionsKeepEveryEntry) {
  start();
  std::vector<std::future<unsigned>> posts;
  for (int i = 0; i < 8; ++i) {
    // launch::async gives each post its own thread; the default policy could defer them to get(),
    // one after another.
    posts.push_back(std::async(std::launch::async, [this, i] {
      return json("POST", "/api/config/watch", R"({"path":"/p/)" + std::to_string(i) + "\"}")
          .status;
    }));
  }
  for (auto& post : posts) EXPECT_EQ(post.get(), 201u);
  // A 201 alone proves little: two requests that read the same list and each wrote it back with
  // their own entry would both succeed and lose one.
  EXPECT_EQ(config::load_config(config_path_).watch.size(), 8u);
}

// A path that names no folder is refused before the file is read, also
// with the read-only switch on, and the file keeps its bytes.
TEST_F(ServerTest, WatchPathsThatNameNoFolderAreRefused) {
  start();
  ASSERT_EQ(json("POST", "/api/config/watch", R"({"path":"/code/a"})").status, 201u);
  const std::string before = ormelk::testing::read_file(config_path_);
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // The escapes stay as written in the raw strings, and the JSON parser makes the NUL. If the path
  // were cut there, the one with a NUL inside would become /code/a and answer 409 instead.
  const Case cases[] = {
      {"empty", R"({"path":""})", "path must not be empty"},
      {"empty, array form", R"(["",null,null])", "path must not be empty"},
      {"empty beside a parser", R"({"path":"","parser":"claude_code","enabled":false})",
       "path must not be empty"},
      {"only NUL", R"({"path":"\u0000"})", "path must not contain a NUL character"},
      {"NUL inside", R"({"path":"/code/a\u0000b"})", "path must not contain a NUL character"},
      {"NUL at the end", R"({"path":"/code/b\u0000"})", "path must not contain a NUL character"},
  };
  // The second round expects 400 too, not 403, so the path check comes before the switch.
  for (bool read_only : {false, true}) {
    if (read_only) ::setenv("DOVRA_CONFIG_READONLY", "1", 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (read_only ? ", read-only" : ""));
      Reply reply = json("POST", "/api/config/watch", c.body);
      EXPECT_EQ(reply.status, 400u);
      EXPECT_EQ(reply.body, nlohmann::json({{"error", c.error}}).dump());
      EXPECT_EQ(ormelk::testing::read_file(config_path_), before);
    }
    ::unsetenv("DOVRA_CONFIG_READONLY");
  }
  EXPECT_EQ(config::load_config(config_path_).watch.size(), 1u);
}

// Every route that saves the file leaves it readable by its owner alone,
// also when it was open to others before (it may hold the API key).
TEST_F(ServerTest, SavingRoutesLeaveTheFileOwnerOnly) {
  start();
  struct Save {
    const char* method;
    const char* path;
    const char* body;
    unsigned status;
  };
  // Order matters: the DELETE needs the entry that the POST adds at index 0.
  const Save saves[] = {
      {"POST", "/api/config/watch", R"({"path":"/code/a"})", 201},
      {"DELETE", "/api/config/watch/0", nullptr, 204},
      {"PUT", "/api/config", R"({"server":{"port":1}})", 200},
      {"PUT", "/api/config/ai", R"({"provider":"claude_code"})", 200},
  };
  for (const Save& save : saves) {
    // Reset before each save, as the one before leaves 0600 and a route that merely kept the mode
    // would pass.
    ASSERT_EQ(::chmod(config_path_.c_str(), 0644), 0);
    Reply reply =
        save.body ? json(save.method, save.path, save.body) : request(save.method, save.path);
    EXPECT_EQ(reply.status, save.status) << save.method << " " << save.path << ": " << reply.body;
    struct stat info {};
    ASSERT_EQ(::stat(config_path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << save.method << " " << save.path;
  }
}

// A file whose keys or tables nest a hundred thousand levels deep, written
// while the service runs: every route that reads the file answers with the
// nesting error, and the service goes on serving.
TEST_F(ServerTest, DeeplyNestedFilesAreRefusedByEveryReadingRoute) {
  start();
  std::string dotted;
  for (int i = 0; i < 100'000; ++i) dotted += i == 0 ? "a" : ".a";
  const std::string files[] = {dotted + " = 1\n", "[" + dotted + "]\n"};
  const std::string expected =
      R"({"error":"TOML parse error: line 1, column 1\nkeys, tables and arrays nest deeper than 127 levels"})";
  for (const std::string& file : files) {
    ormelk::testing::write_file(config_path_, file);
    for (const char* path : {"/api/config", "/api/config/ai", "/api/config/watch"}) {
      Reply reply = request("GET", path);
      EXPECT_EQ(reply.status, 500u) << path;
      EXPECT_EQ(reply.body, expected) << path;
    }
    // Saving one section reads the whole file first, so the PUT fails with the same error.
    Reply put = json("PUT", "/api/config/ai", R"({"provider":"claude_code"})");
    EXPECT_EQ(put.status, 500u);
    EXPECT_EQ(put.body, expected);
  }
  // Unbounded recursion on such a file could overflow the stack and end the process, which this
  // request would notice.
  EXPECT_EQ(request("GET", "/health").status, 200u);
}

}  // namespace
}  // namespace ormelk::api
