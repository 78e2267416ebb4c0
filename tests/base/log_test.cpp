/*
 * Exercises the logger end to end: escaping of untrusted text, the direct output before
 * installation, and the installed logger with its queue and guard. Installation happens once per
 * process, so those tests fork a child, set its environment, point its standard error at a file or
 * pipe, and judge the exit code and captured output. The test process itself must never install
 * the logger, or the direct-output test would no longer see the state it needs. Several tests
 * block standard error on purpose to check what the queue drops and when release returns.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using ormelk::base::escape_control;
using ormelk::base::init_logging;
using ormelk::base::log_debug;
using ormelk::base::log_error;
using ormelk::base::log_info;
using ormelk::base::log_trace;
using ormelk::base::log_warn;
using ormelk::base::LogGuard;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one byte after each hit, so overlapping matches count too.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(LogEscape, ControlCharactersAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain\ttab", "plain\ttab"},
      {"line\nforged", "line\\x0aforged"},
      {"cr\r", "cr\\x0d"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x9B"
       "2J",
       "c1 \\u{9b}2J"},
      {"nel \xC2\x85", "nel \\u{85}"},
      {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},  // U+00A0 is no control
      {"bad \xff", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out);
}

// Before init_logging lines of info and above go straight to standard error.
TEST(LogFallback, InfoAndAboveBeforeInstall) {
  testing::internal::CaptureStderr();
  log_debug("ormelk", "hidden debug");
  log_info("ormelk::watcher", "Watching {} and {}", std::filesystem::path("/tmp/a\nb\xff"),
           std::string("x\x1b"));
  log_warn("ormelk", "count {} of {}", 3, "three");
  // A null C string is accepted as an argument and prints as (null).
  const char* none = nullptr;
  log_error("ormelk", "char {} ptr {} view {}", '\n', none, std::string_view("a\rb"));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("hidden debug"), std::string::npos);
  EXPECT_NE(out.find(" INFO ormelk::watcher: Watching /tmp/a\\x0ab\xEF\xBF\xBD and x\\x1b\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN ormelk: count 3 of three\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR ormelk: char \\x0a ptr (null) view a\\x0db\n"), std::string::npos)
      << out;
  // The escape byte in the argument above was turned into text, so a real one here could only come
  // from colouring.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colours before install";
}

struct ChildRun {
  // Stays -1 if the pipe could not be made, so a test expecting 0 fails.
  int exit_code = -1;
  std::string output;  // everything the child wrote to standard error
};

// Runs `body` in a child process with the given environment changes and its
// standard error on a file (or on a pipe nobody reads while it runs, when
// `block_stderr`). init_logging is once per process, so each case forks.
ChildRun run_child(const std::vector<std::pair<const char*, const char*>>& env,
                   const std::function<void()>& body, bool block_stderr = false) {
  // Made before the fork so both processes know the path. The child leaves through _exit, which
  // skips this object's destructor, so the directory is still there for the parent to read.
  ormelk::testing::TempDir dir;
  const auto file = dir / "stderr.txt";
  int fds[2] = {-1, -1};
  if (block_stderr && pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // The changes are made after the fork and so never reach the test process. A null value
    // removes the variable, which is not the same as setting it empty.
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    const int fd =
        block_stderr ? fds[1] : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Exit code 90 marks a failed setup, apart from the codes the bodies use.
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(90);
    // A guard local to the body is destroyed when the body returns, before _exit, which runs no
    // destructors itself. Tests without an explicit release rely on this to get their lines
    // written.
    body();
    _exit(0);
  }
  // The parent must give up its write end, or the read loop below would never see the end of the
  // pipe.
  if (block_stderr) close(fds[1]);
  int status = 0;
  // Waiting comes before reading, and that is what keeps the pipe blocked: once it is full, writes
  // to it stall for the rest of the child's life.
  waitpid(pid, &status, 0);
  ChildRun run;
  // A child killed by a signal reports 100 plus its number, for example 111 for signal 11.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  if (block_stderr) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, n);
    close(fds[0]);
  } else {
    run.output = ormelk::testing::read_file(file);
  }
  return run;
}

// Logs one line per level for the program and one for the request trace.
void log_probe_lines() {
  // The texts differ and none contains another, so counting one cannot pick up a different line.
  log_trace("ormelk::watcher", "program trace");
  log_debug("ormelk::api", "program debug");
  log_info("ormelk", "program info");
  log_debug("http::trace", "request debug");
  log_error("somelib", "library error");
}

TEST(LogInstalled, FilterVariableAndVerbose) {
  struct Case {
    const char* name;
    const char* filter;  // nullptr: unset
    bool verbose;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {"defaults",
       nullptr,
       false,
       {"program info", "request debug"},
       {"program debug", "program trace", "library error"}},
      {"verbose",
       nullptr,
       true,
       {"program debug", "program info", "request debug"},
       {"program trace"}},
      {"ormelk=trace",
       "ormelk=trace",
       true,
       {"program trace", "program debug", "program info"},
       {"request debug", "library error"}},
      {"one invalid",
       "ormelk=trace,x=loud",
       false,
       {"program info", "request debug"},
       {"program trace", "program debug"}},
      {"two commas", "ormelk=debug,,", false, {"program debug"}, {"request debug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool verbose = c.verbose;
    const auto run = run_child({{"DOVRA_LOG", c.filter}, {"NO_COLOR", "1"}}, [verbose] {
      LogGuard guard = init_logging(verbose);
      log_probe_lines();
    });
    EXPECT_EQ(run.exit_code, 0);
    // Exactly one hit shows that the line was neither lost nor written twice.
    for (const auto& s : c.shown) EXPECT_EQ(count(run.output, s), 1u) << s << "\n" << run.output;
    for (const auto& s : c.hidden) EXPECT_EQ(count(run.output, s), 0u) << s;
  }
}

TEST(LogInstalled, EmptyFilterVariableWritesNothing) {
  const auto run = run_child({{"DOVRA_LOG", ""}}, [] {
    LogGuard guard = init_logging(true);
    // Includes an error from an outside target, and verbose is on, yet nothing may appear: an
    // empty variable silences every level here.
    log_probe_lines();
    log_error("ormelk", "even errors");
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
}

TEST(LogInstalled, ColourRule) {
  struct Case {
    const char* no_color;
    bool escapes;
  };
  // The child's standard error is a regular file, yet colours are expected unless NO_COLOR has a
  // value, so the choice does not depend on a terminal.
  const Case cases[] = {{"1", false}, {"", true}, {nullptr, true}};
  for (const auto& c : cases) {
    const auto run = run_child({{"DOVRA_LOG", nullptr}, {"NO_COLOR", c.no_color}}, [] {
      LogGuard guard = init_logging(false);
      log_info("ormelk", "coloured?");
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(count(run.output, "coloured?"), 1u);
    EXPECT_EQ(run.output.find('\x1b') != std::string::npos, c.escapes)
        << (c.no_color ? c.no_color : "(unset)") << ": " << run.output;
  }
}

TEST(LogInstalled, ReleaseDrainsEveryLineInOrderAndDiscardsLaterOnes) {
  const auto run = run_child({{"DOVRA_LOG", nullptr}, {"NO_COLOR", "1"}}, [] {
    LogGuard guard = init_logging(false);
    // The exact count below needs every line kept, so this burst must stay within what the queue
    // can take without dropping.
    for (int i = 0; i < 20000; ++i) log_info("ormelk", "line {}", i);
    guard.release();
    guard.release();  // a second release does nothing
    log_error("ormelk", "after release");
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(count(run.output, "\n"), 20000u);
  EXPECT_EQ(count(run.output, "after release"), 0u);
  std::size_t pos = 0;
  for (int i = 0; i < 20000; i += 997) {
    const auto next = run.output.find("ormelk: line " + std::to_string(i) + "\n", pos);
    ASSERT_NE(next, std::string::npos) << i;
    pos = next;
  }
}

TEST(LogInstalled, LineLayoutOnStderr) {
  const auto run = run_child({{"DOVRA_LOG", nullptr}, {"NO_COLOR", "1"}}, [] {
    LogGuard guard = init_logging(false);
    log_warn("ormelk::watcher", "Failed to read {}", std::filesystem::path("/x/\x1b]0;y"));
  });
  ASSERT_EQ(run.exit_code, 0);
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ" then the level right-aligned.
  ASSERT_EQ(run.output.size(), 28 + std::string(" WARN ormelk::watcher: Failed to read ").size() +
                                   std::string("/x/\\x1b]0;y\n").size())
      << run.output;
  // The stamp fills positions 0 to 26, so Z is its last byte. The rest starts with the separating
  // space, followed by the space that pads WARN.
  EXPECT_EQ(run.output[10], 'T');
  EXPECT_EQ(run.output[26], 'Z');
  EXPECT_EQ(run.output.substr(27), "  WARN ormelk::watcher: Failed to read /x/\\x1b]0;y\n");
}

TEST(LogInstalled, SecondInstallIsRefused) {
  const auto run = run_child({}, [] {
    LogGuard guard = init_logging(false);
    try {
      LogGuard second = init_logging(false);
    } catch (const std::logic_error&) {
      // Code 7 proves the refusal: had the second installation succeeded, the child would have
      // ended with 0.
      _exit(7);
    }
  });
  EXPECT_EQ(run.exit_code, 7);
}

// With standard error blocked, a burst beyond the queue's room loses lines
// but never stalls the logging thread, and the release gives up waiting.
TEST(LogInstalled, BurstWhileStderrBlockedDoesNotStall) {
  const auto run = run_child(
      {{"DOVRA_LOG", nullptr}, {"NO_COLOR", "1"}},
      [] {
        LogGuard guard = init_logging(false);
        for (int i = 0; i < 200000; ++i) log_info("ormelk", "burst line {}", i);
        // Has to return although the pipe is full and nobody reads it. The parent waits without a
        // time limit, so a release that never gave up would hang the whole test.
        guard.release();
        _exit(0);
      },
      true);
  EXPECT_EQ(run.exit_code, 0);
  // The parent reads only what had entered the pipe before the child ended, which is far less than
  // the burst.
  EXPECT_LT(count(run.output, "\n"), 200000u);
}

// VmRSS of this process in KiB, or -1.
long resident_kib() {
  const std::string status = ormelk::testing::read_file("/proc/self/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  // The offset 6 skips "VmRSS:". strtol then passes over the blanks and stops at the unit after
  // the digits.
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// The queue takes memory as lines arrive, not for its whole bound at once.
TEST(LogInstalled, QueueTakesNoMemoryUpFront) {
  const auto run = run_child({{"DOVRA_LOG", nullptr}, {"NO_COLOR", "1"}}, [] {
    // Measured just before installation, so the difference covers the logger's start, one line and
    // the release.
    const long before = resident_kib();
    LogGuard guard = init_logging(false);
    log_info("ormelk", "one line");
    guard.release();
    const long grown = resident_kib() - before;
    // The limit is 4096 KiB. The first condition rejects a starting figure of -1, which would mean
    // the status could not be read.
    _exit(before > 0 && grown < 4 * 1024 ? 0 : 3);
  });
  EXPECT_EQ(run.exit_code, 0) << "the logger took 4 MiB or more at start";
}

// While standard error is blocked, a burst beyond the bound drops the
// oldest queued lines: once it unblocks, the newest line is written.
TEST(LogInstalled, BurstBeyondTheBoundKeepsTheNewestLine) {
  ormelk::testing::TempDir dir;
  const auto file = dir / "out.txt";
  const auto run = run_child({{"DOVRA_LOG", nullptr}, {"NO_COLOR", "1"}}, [&file] {
    int fds[2];
    // Replaces the standard error that run_child set up, so the lines end up in this test's own
    // file and not in the returned output.
    if (pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) < 0) _exit(90);
    // Leaves descriptor 2 as the only write end, so replacing it later is enough to end the
    // reader's loop.
    close(fds[1]);
    LogGuard guard = init_logging(false);
    for (int i = 0; i < 200000; ++i) log_info("ormelk", "burst line {}", i);
    // Only now does anyone read standard error.
    std::thread reader([&] {
      const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      char buf[65536];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        if (write(out, buf, static_cast<std::size_t>(n)) != n) break;
      }
      close(out);
    });
    // With the reader now emptying the pipe, the release can write out what is still queued. It
    // must come before standard error is redirected, or those lines would go to /dev/null.
    guard.release();
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);  // the reader sees the end
    // _exit would cut the thread off, so the join makes sure everything read has reached the file.
    reader.join();
    _exit(0);
  });
  ASSERT_EQ(run.exit_code, 0);
  const std::string out = ormelk::testing::read_file(file);
  EXPECT_LT(count(out, "\n"), 200000u);
  // Fewer lines than were logged shows that some were dropped, and finding the very last one shows
  // that the newest was not among them.
  EXPECT_EQ(count(out, "ormelk: burst line 199999\n"), 1u);
}

}  // namespace
