// Processes the service did not start through its runs are never signalled:
// a helper that a wrapper started before exec'ing the service, and one that
// the wrapper's subshell left when it ended; that subshell, a child the
// service inherited, is reaped when it ends. The service adopts nothing: the
// subshell's orphan goes elsewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_claude.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The pid written to `file`, once its line is complete (up to 60 seconds).
int written_pid(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(file)) {
      std::string text = ormelk::testing::read_file(file);
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// The parent of `pid` as /proc says, or 0.
int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

TEST(InheritedChildren, NeverSignalledAndReapedWhenTheyEnd) {
  ormelk::testing::TempDir home;
  const fs::path d = home.path();
  const int port = ormelk::testing::free_port();
  // The wrapper: a helper in a session of its own; a subshell that starts
  // another such helper and ends when told; then the service in its place.
  const std::string script = "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > '" +
                             (d / "first").string() +
                             "'\n"
                             "( setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > '" +
                             (d / "second").string() + "'; while [ ! -e '" + (d / "go").string() +
                             "' ]; do sleep 0.05; done ) &\n"
                             "echo $! > '" +
                             (d / "subshell").string() +
                             "'\n"
                             "exec '" ORMELK_BINARY "' --port " +
                             std::to_string(port) + "\n";
  std::map<std::string, std::string> env = {{"HOME", d.string()},
                                            {"DOVRA_LOG", ""},
                                            {"DOVRA_SERVER_HOST", ""},
                                            {"DOVRA_SERVER_PORT", ""},
                                            {"DOVRA_SERVER_API_KEY", ""},
                                            {"DOVRA_DATA_DIR", ""},
                                            {"NO_COLOR", "1"}};
  ormelk::testing::ChildProcess service({"/bin/sh", "-c", script}, env);
  ASSERT_TRUE(service.wait_for_stderr("Starting API server on 127.0.0.1:" + std::to_string(port)))
      << service.err();
  const int first = written_pid(d / "first");
  const int second = written_pid(d / "second");
  const int subshell = written_pid(d / "subshell");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(subshell, 0);

  // The subshell ends under the service: it is reaped, and its helper is
  // not the service's.
  ormelk::testing::write_file(d / "go", "");
  EXPECT_TRUE(ormelk::testing::wait_until_reaped(subshell));
  EXPECT_NE(parent_of(second), service.pid());

  // Once it serves, its shutdown signals are caught.
  ASSERT_TRUE(ormelk::testing::wait_for_http(port)) << service.err();
  service.signal(SIGINT);
  auto status = service.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << service.err();
  for (int pid : {first, second}) {
    EXPECT_TRUE(ormelk::testing::process_running(pid)) << pid;
    ::kill(pid, SIGKILL);
  }
}
