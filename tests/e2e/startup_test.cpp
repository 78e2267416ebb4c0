// The service binary's start-up: command line, --init, configuration errors,
// storage opening and the two modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ormelk::testing::ChildProcess;
using ormelk::testing::read_file;
using ormelk::testing::run_process;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

namespace {

// Runs the service binary as a child process and checks its exit status, its output streams and
// the files it leaves. The fixture's temporary home is passed as HOME through env(), so the
// default config and database paths fall inside it. Commands that end by themselves go through
// run(), which gives back the status with stdout and stderr. Tests of the serving mode hold a
// ChildProcess instead: they wait for a line on stderr, send SIGINT, and only then judge the exit.
class Startup : public ::testing::Test {
 protected:
  // args is taken by value because the program's path is put in front of it; callers pass options
  // only.
  ormelk::testing::ProcessResult run(std::vector<std::string> args, std::string stdin_text = {}) {
    args.insert(args.begin(), ORMELK_BINARY);
    return run_process(args, env(), stdin_text);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path().string()},
            {"DOVRA_LOG", ""},
            {"DOVRA_SERVER_HOST", ""},
            {"DOVRA_SERVER_PORT", ""},
            {"DOVRA_SERVER_API_KEY", ""},
            {"DOVRA_DATA_DIR", ""},
            {"NO_COLOR", "1"}};
  }
  fs::path config_file() const { return home.path() / ".dovra" / "config.toml"; }

  TempDir home;
};

TEST_F(Startup, VersionAndHelp) {
  auto v = run({"-V"});
  EXPECT_EQ(v.status, 0);
  // The whole line is compared, so a new version number has to be entered here as well.
  EXPECT_EQ(v.out, "ormelk 0.3.0\n");
  auto h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("~/.dovra/config.toml"), std::string::npos);
  EXPECT_TRUE(h.err.empty());
}

TEST_F(Startup, UsageErrorsTouchNothing) {
  // 65536 is one above the highest TCP port. The last case puts an unknown option after a valid
  // --init, so the command line must be checked in full before --init writes anything. The first
  // element names its type because the nested braces after it offer nothing to deduce the list's
  // element type from.
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "65536"},
                                        {"--init", "--init"},
                                        {"--mcp=true"},
                                        {"--init", "--bogus"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(fs::exists(home.path() / ".dovra"));
  }
}

TEST_F(Startup, InitWritesDefaultFileOnce) {
  // --init takes precedence over the mode options given with it: the process writes the file and
  // exits instead of serving.
  auto first = run({"--init", "--mcp", "--port", "1"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Created default config at: " + config_file().string()),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The size stands in for the default text, so an edit that changes its length must change this
  // number too.
  EXPECT_EQ(st.st_size, 1927);

  // The edited content differs from the default, so a second --init that wrote the file again
  // would show in the last comparison.
  write_file(config_file(), "# edited\n");
  auto second = run({"--init"});
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.err.find("Config file already exists: "), std::string::npos);
  EXPECT_EQ(read_file(config_file()), "# edited\n");
}

TEST_F(Startup, BadConfigurationEndsWithReport) {
  auto bad = home / "bad.toml";
  write_file(bad, "storage = [\n");
  auto r = run({"-c", bad.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: TOML parse error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n\nCaused by:\n    "), std::string::npos) << r.err;
  // The mode line must be absent: a configuration error ends the start before a mode is announced.
  EXPECT_EQ(r.err.find("Starting HTTP server mode"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.path() / ".dovra"));

  // The path exists but is a directory, so it must fail as a read error and not fall back to
  // defaults as a missing default file does.
  auto folder = run({"-c", home.path().string()});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("Error: IO error: "), std::string::npos) << folder.err;
}

// A file whose keys or tables nest a hundred thousand levels deep ends the
// start with the nesting error, named once, before any parse.
TEST_F(Startup, DeeplyNestedConfigurationEndsWithReport) {
  std::string dotted;
  // Joins the names with dots: three rounds would give "a.a.a". The full loop gives 100,000 names
  // on one line.
  for (int i = 0; i < 100'000; ++i) dotted += i == 0 ? "a" : ".a";
  const std::string files[] = {dotted + " = 1\n", "[" + dotted + "]\n"};
  for (const std::string& file : files) {
    auto deep = home / "deep.toml";
    write_file(deep, file);
    auto r = run({"-c", deep.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: TOML parse error: line 1, column 1\nkeys, tables and arrays "
                         "nest deeper than 127 levels"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("TOML parse error: TOML parse error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Starting HTTP server mode"), std::string::npos);
  }
}

TEST_F(Startup, McpModeNeedsTheDatabase) {
  auto cfg = home / "c.toml";
  write_file(cfg, "storage = \"ephemeral\"\n");
  auto r = run({"-c", cfg.string(), "--mcp"});
  EXPECT_EQ(r.status, 1);
  // Here the mode is announced before the error, unlike with a file that fails to parse: the
  // storage requirement is checked after the mode is chosen.
  EXPECT_NE(r.err.find("Starting MCP server mode"), std::string::npos);
  EXPECT_NE(r.err.find("Error: Configuration error: MCP server requires storage = \"db\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fs::exists(home.path() / ".dovra"));
}

TEST_F(Startup, StorageOpeningFailures) {
  // A data folder that is a regular file.
  auto file = home / "plain";
  write_file(file, "x");
  auto cfg = home / "c.toml";
  // The folder would lie below a regular file, so it cannot be created.
  write_file(cfg, "data_dir = \"" + (file / "sub").string() + "\"\n");
  auto r = run({"-c", cfg.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: IO error: "), std::string::npos) << r.err;

  // A database file that is not a database.
  auto data = home / "data";
  fs::create_directories(data);
  // The name must be the one the service opens in its data folder. The content lacks SQLite's file
  // header, so the file is rejected as a database.
  write_file(data / "dovra.db", std::string(8192, 'g'));
  write_file(cfg, "data_dir = \"" + data.string() + "\"\n");
  auto g = run({"-c", cfg.string()});
  EXPECT_EQ(g.status, 1);
  EXPECT_NE(g.err.find("Error: Database error: "), std::string::npos) << g.err;
  EXPECT_EQ(g.err.find("Starting HTTP server mode"), std::string::npos);
}

TEST_F(Startup, HttpModeRunsUntilInterrupt) {
  int port = ormelk::testing::free_port();
  std::vector<std::string> args{ORMELK_BINARY, "--port", std::to_string(port)};
  ChildProcess child(args, env());
  ASSERT_TRUE(child.wait_for_stderr("Starting API server on 127.0.0.1:" + std::to_string(port)))
      << child.err();
  ASSERT_TRUE(ormelk::testing::wait_for_http(port)) << child.err();
  // rfind with position 0 can match only at the start, which makes this a prefix test on the
  // status line.
  EXPECT_EQ(ormelk::testing::http_get_raw(port, "/health").rfind("HTTP/1.1 200", 0), 0u);
  child.signal(SIGINT);
  auto status = child.wait(std::chrono::seconds(30));
  // An empty status means the child did not end within 30 seconds; the check guards the
  // dereference below.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << child.err();
  // Read after the exit, so the check for an absent line covers the whole run.
  const auto err = child.err();
  EXPECT_NE(err.find("Config file not found at " + config_file().string() + ", using defaults"),
            std::string::npos);
  EXPECT_NE(err.find("Starting HTTP server mode"), std::string::npos);
  EXPECT_EQ(err.find("Starting file watcher"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.path() / ".dovra" / "dovra.db"));
  EXPECT_TRUE(child.out().empty());
}

// The warning about serving without an API key follows the address that is
// bound: loopback in brackets, and a host that fell back to 127.0.0.1, get
// none. (A non-loopback binding, which does warn, is seen in the mDNS test's
// private network.)
TEST_F(Startup, LoopbackBindingsGetNoApiKeyWarning) {
  for (const std::string host : {"[::1]", "::1", "127.0.0.1", ""}) {
    // The quotes keep the empty host visible in a failure message.
    SCOPED_TRACE("host '" + host + "'");
    int port = ormelk::testing::free_port();
    ChildProcess child({ORMELK_BINARY, "--port", std::to_string(port), "--host", host}, env());
    ASSERT_TRUE(child.wait_for_stderr("Listening on http://")) << child.err();
    child.signal(SIGINT);
    // Waiting for the exit before reading stderr also catches a warning written after the address
    // line.
    EXPECT_TRUE(child.wait(std::chrono::seconds(30)));
    EXPECT_EQ(child.err().find("without an API key"), std::string::npos) << child.err();
  }
}

}  // namespace
