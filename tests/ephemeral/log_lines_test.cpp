// Log lines of the in-memory store. Logging is installed once per process,
// so each case runs in a forked child whose standard error goes to a file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/log.hpp"
#include "ephemeral/store.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::ephemeral {
namespace {

// Standard error of `body` run with verbose logging in a child process.
std::string verbose_log_of(const std::function<void()>& body) {
  // The directory belongs to the parent, which reads the file before it goes out of scope. The
  // child leaves through _exit, which runs no destructors, so it does not delete the directory
  // under the parent.
  testing::TempDir dir;
  const auto file = dir / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("DOVRA_LOG");
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Exit code 90 marks a failed redirection, and the check after waitpid then fails.
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(90);
    auto guard = base::init_logging(true);
    body();
    guard.release();
    // The status is 0 even if an expectation failed in `body`, and the child's test results are
    // lost with it. Checks therefore belong in the parent, on the returned text.
    _exit(0);
  }
  int status = 0;
  // Waiting first ensures that the child has finished writing.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return testing::read_file(file);
}

void store_untitled(EphemeralStore& s, const std::string& id) {
  s.insert_ephemeral_session(id, "p", "/t/" + id + ".jsonl", "claude_code", std::nullopt, 0, 0,
                             false, false, {});
}

TEST(EphemeralStoreLogTest, EvictionNamesShortIdOfVictim) {
  struct Case {
    const char* name;
    const char* victim;
    const char* logged;
  };
  // The last id is eight two-byte characters and "xyz"; cutting at 8 bytes would leave four of
  // them.
  for (const Case& c : {Case{"long id cut to 8 characters", "bbbbbbbb-1234-5678", "bbbbbbbb"},
                        Case{"short id whole", "bbb", "bbb"},
                        Case{"characters not bytes",
                             "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                             "\xc3\xa9\xc3\xa9\xc3\xa9xyz",
                             "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}}) {
    SCOPED_TRACE(c.name);
    const std::string out = verbose_log_of([&] {
      // With room for two sessions, reading the first one makes `victim` the least recently used,
      // so the third insert pushes it out.
      EphemeralStore s(2, 50);
      store_untitled(s, "aaaaaaaa-first");
      store_untitled(s, c.victim);
      s.get_ephemeral_session("aaaaaaaa-first");
      store_untitled(s, "cccccccc-third");
    });
    // The " (LRU)" right after the id makes an uncut long id fail.
    EXPECT_NE(out.find(std::string("Ephemeral: evicting session ") + c.logged + " (LRU)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("evicting session aaaaaaaa"), std::string::npos) << out;
  }
}

TEST(EphemeralStoreLogTest, ProjectCreationLoggedOnce) {
  const std::string out = verbose_log_of([] {
    EphemeralStore s(2, 50);
    s.get_or_create_ephemeral_project("/w/-home-u-app", "app");
    s.get_or_create_ephemeral_project("/w/-home-u-app", "app");
  });
  const std::string line = "Ephemeral: auto-created project 'app' for /w/-home-u-app";
  const auto first = out.find(line);
  // Has to stop the test on failure, since npos + 1 wraps to 0 in the search below.
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace ormelk::ephemeral
