/*
 * Checks how the claude command-line program is found, probed for its version and run, using
 * scripted fake programs in temporary folders. A look-up test lays out a home folder, points HOME
 * and PATH at it through an EnvGuard and only then starts the look-up, whose result depends on
 * both. The probes take the test's child registry, and the calls that FakeClaude records show how
 * often a program was started and under which process id. The last test starts its own binary
 * again, so that a lowered process limit touches only that child.
 */
#include "ai/cli/status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ai/cli/run.hpp"
#include "ai/cli/shared_check.hpp"
#include "config/env_guard.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"
#include "support/run_pids.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeClaude;
using testing::TempDir;

// The lookup also tries two fixed system folders; a real tool there would
// answer every case.
bool system_tool_present() {
  return fs::exists("/usr/local/bin/claude") || fs::exists("/opt/homebrew/bin/claude");
}

// The registry of a test's probes (one per process starts children).
std::shared_ptr<platform::ChildGroups> lookup_children() {
  return ormelk::testing::test_child_groups();
}

// Blocks until one whole look-up is done, on a runtime that lives just for this call. HOME, PATH
// and the working folder must be set before it is called.
AiCliStatus lookup() {
  runtime::Runtime rt(2);
  return rt.block_on(check_ai_cli(lookup_children()));
}

TEST(CliCandidates, ProfileEntriesInOrderNewestNodeFirst) {
  TempDir home;
  // Made out of order on purpose. Sorted as text, v9.11.2 would come before v18.10.0 and v18.2.0
  // before v18.10.0; the expected list compares the numbers, newest first, and puts "system",
  // which is no version, last.
  for (const char* v : {"v9.11.2", "v18.10.0", "v18.2.0", "system"}) {
    fs::create_directories(home / ".nvm/versions/node" / v);
  }
  config::testing::EnvGuard env;
  env.set("HOME", home.path().string());
  const fs::path h = home.path();
  // No claude file exists under this home, so the list holds places to try, not programs known to
  // be there.
  std::vector<fs::path> expected = {h / ".npm-global/bin/claude",
                                    h / ".nvm/versions/node/v18.10.0/bin/claude",
                                    h / ".nvm/versions/node/v18.2.0/bin/claude",
                                    h / ".nvm/versions/node/v9.11.2/bin/claude",
                                    h / ".nvm/versions/node/system/bin/claude",
                                    h / ".claude/bin/claude",
                                    h / ".local/bin/claude",
                                    "/usr/local/bin/claude",
                                    "/opt/homebrew/bin/claude"};
  EXPECT_EQ(cli_candidate_paths(), expected);

  // A HOME that is not absolute adds no candidates at all; the two fixed folders remain.
  env.set("HOME", "relative/home");
  EXPECT_EQ(cli_candidate_paths(),
            (std::vector<fs::path>{"/usr/local/bin/claude", "/opt/homebrew/bin/claude"}));
}

enum class Kind { Working, Failing, Blank, Folder };

struct Install {
  std::string folder;  // below the temporary home
  Kind kind;
};

// The FakeClaude object is gone when this returns, yet the cases run its program afterwards, so
// what it writes to the folder has to outlast it.
void install(const fs::path& folder, Kind kind) {
  if (kind == Kind::Folder) {
    fs::create_directories(folder / "claude");
    return;
  }
  FakeClaude fake(folder);
  if (kind == Kind::Working) fake.script({{"version", {{"stdout", "2.1.0 (Claude Code)\n"}}}});
  // Prints a believable version, so only the exit code 1 can make the probe reject it.
  if (kind == Kind::Failing) fake.script({{"version", {{"stdout", "9.9.9"}, {"exit", 1}}}});
  if (kind == Kind::Blank) fake.script({{"version", {{"stdout", " \n "}}}});
}

TEST(CliLookup, FirstCandidateThatAnswersThenTheProgramPath) {
  if (system_tool_present()) GTEST_SKIP() << "a claude program is installed system-wide";
  // A failing candidate below home is passed over for the next one, but on PATH the first match is
  // final: with p1 failing and p2 working, nothing is found. A blank version still counts as
  // installed, with "" as its version rather than none.
  struct Case {
    const char* name;
    std::vector<Install> installs;
    std::vector<std::string> path_folders;  // joined into PATH; relative ones stay relative
    std::optional<std::string> found;       // folder below home, or nothing
    std::string version = "2.1.0 (Claude Code)";
  } cases[] = {
      {"first wins over fourth",
       {{".local/bin", Kind::Working}, {".npm-global/bin", Kind::Working}},
       {},
       ".npm-global/bin"},
      {"failing probe skipped",
       {{".npm-global/bin", Kind::Failing}, {".claude/bin", Kind::Working}},
       {},
       ".claude/bin"},
      {"folder skipped",
       {{".npm-global/bin", Kind::Folder}, {".local/bin", Kind::Working}},
       {},
       ".local/bin"},
      {"blank version", {{".claude/bin", Kind::Blank}}, {}, ".claude/bin", ""},
      {"program path, absolute folders only",
       {{"rel", Kind::Working}, {"p1", Kind::Working}, {"p2", Kind::Working}},
       {"rel", "", "p1", "p2"},
       "p1"},
      {"program path: only the first match is probed",
       {{"p1", Kind::Failing}, {"p2", Kind::Working}},
       {"p1", "p2"},
       std::nullopt},
      {"nothing anywhere", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir home;
    for (const auto& i : c.installs) install(home / i.folder, i.kind);
    std::string path_list;
    for (std::size_t k = 0; k < c.path_folders.size(); ++k) {
      const std::string& f = c.path_folders[k];
      if (k > 0) path_list += ":";
      // For {"rel", "", "p1", "p2"} this builds "rel::<home>/p1:<home>/p2", keeping one relative
      // and one empty entry in front of the absolute ones.
      path_list += (f.empty() || f == "rel") ? f : (home / f).string();
    }
    config::testing::EnvGuard env;
    env.set("HOME", home.path().string());
    env.set("PATH", path_list);
    // Relative PATH entries must not resolve against our working folder.
    auto cwd = fs::current_path();
    // With the home as working folder, "rel" does lead to a working program, so an answer of p1
    // shows that the entry was skipped and not merely missing.
    fs::current_path(home.path());
    AiCliStatus status = lookup();
    // Restored before the checks and before this round's TempDir goes out of scope, so the process
    // does not stay in a temporary folder.
    fs::current_path(cwd);
    if (c.found) {
      EXPECT_TRUE(status.installed) << c.name;
      EXPECT_EQ(status.path, home / *c.found / "claude") << c.name;
      EXPECT_EQ(status.version, c.version) << c.name;
    } else {
      EXPECT_FALSE(status.installed) << c.name;
      EXPECT_EQ(status.path, std::nullopt) << c.name;
      EXPECT_EQ(status.version, std::nullopt) << c.name;
    }
  }
}

// Any number of look-ups that arrive while one runs share its answer: one
// probe for all of them. A look-up after the answer starts a new one.
TEST(SharedCliLookup, ConcurrentCallersShareOneProbe) {
  if (system_tool_present()) GTEST_SKIP() << "a claude program is installed system-wide";
  TempDir home;
  FakeClaude fake(home / ".local/bin");
  fake.script({{"version", {{"stdout", "2.1.0 (Claude Code)\n"}}}});
  config::testing::EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("PATH", "");

  SharedCliCheck shared;
  // Sized once and never grown: the completion handlers hold references to the elements, which a
  // reallocation would leave dangling.
  std::vector<std::optional<AiCliStatus>> answers(50);
  // On one thread, every caller has joined before the probe is started.
  boost::asio::io_context io;
  // co_spawn only queues the coroutines here, since nothing runs the io_context until io.run()
  // below.
  for (auto& answer : answers) {
    boost::asio::co_spawn(io, shared.check(lookup_children()),
                          [&answer](std::exception_ptr, AiCliStatus status) { answer = status; });
  }
  io.run();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->installed);
    EXPECT_EQ(answer->version, "2.1.0 (Claude Code)");
  }
  // Fifty callers, one recorded start of the program.
  EXPECT_EQ(fake.calls().size(), 1u);

  // An io_context that ran out of work is stopped; without restart() the second run() would return
  // at once and leave `later` empty.
  io.restart();
  std::optional<AiCliStatus> later;
  boost::asio::co_spawn(io, shared.check(lookup_children()),
                        [&later](std::exception_ptr, AiCliStatus status) { later = status; });
  io.run();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->installed);
  // The count adds up over the test: one probe for the fifty callers and one for the late caller,
  // so a finished answer is not reused.
  EXPECT_EQ(fake.calls().size(), 2u);
}

// A tool that does not answer "--version" within the limit fails the probe
// and is stopped and reaped before the probe returns.
TEST(CliLookup, ProbePastItsLimitStopsTheTool) {
  TempDir home;
  FakeClaude fake(home / "bin");
  // Nothing creates the file "never", so the program is still waiting when the limit of 4500 ms
  // passes and its version does not get printed.
  fake.script({{"version", {{"wait_for", (home / "never").string()}, {"stdout", "1.0.0"}}}});
  runtime::Runtime rt(2);
  EXPECT_EQ(rt.block_on(
                probe_cli_version(lookup_children(), fake.path(), std::chrono::milliseconds(4500))),
            std::nullopt);
  auto calls = testing::wait_for_calls(fake, 1);
  ASSERT_EQ(calls.size(), 1u);
  // A killed child keeps its /proc entry until its parent has waited for it, so a missing entry
  // proves reaping as well as the kill.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(calls[0]["pid"].get<int>())));
}

// While the user may have no more processes (clone answers EAGAIN), the
// lookup names the tool it found, with no version, and a run of it says
// that it could not be started and why.
void lookup_without_processes() {
  TempDir home;
  install(home / ".local/bin", Kind::Working);
  config::testing::EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("PATH", "");
  auto children = ormelk::testing::test_child_groups();
  // Made before the limit drops: on Linux RLIMIT_NPROC counts threads too, so a thread created
  // later could fail in the same way as a process.
  runtime::Runtime rt(2);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &before), 0);
  rlimit none = before;
  // Only the soft limit goes to 0. The hard limit stays, which lets an unprivileged process raise
  // the soft one again afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
  AiCliStatus status = rt.block_on(check_ai_cli(children));
  AiText ran = rt.block_on(run_ai_cli(children, status, "a prompt", std::chrono::seconds(30)));
  ::setrlimit(RLIMIT_NPROC, &before);
  // Differs from a tool that starts and exits with 1: that one is skipped, while one that could
  // not be started is still reported with its path.
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.path, home / ".local/bin/claude");
  EXPECT_EQ(status.version, std::nullopt);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error, "Failed to execute CLI: " + std::generic_category().message(EAGAIN));
  // With processes again, the same tool answers.
  status = rt.block_on(check_ai_cli(children));
  EXPECT_EQ(status.version, "2.1.0 (Claude Code)");
}

TEST(CliLookup, ToolThatCannotBeStartedIsNamedAndItsRunSaysWhy) {
  // Set only in the child started below. The parent has already done the check for a system-wide
  // tool by then, so the child goes straight to the real test.
  if (std::getenv("ORMELK_TEST_NO_PROCESSES") != nullptr) {
    lookup_without_processes();
    return;
  }
  if (system_tool_present()) GTEST_SKIP() << "a claude program is installed system-wide";
  // Root's processes have no such limit: as root, the test runs as nobody.
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run as another user";
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const char* arg :
       {"/usr/bin/env", "ORMELK_TEST_NO_PROCESSES=1", "",
        "--gtest_filter=CliLookup.ToolThatCannotBeStartedIsNamedAndItsRunSaysWhy"}) {
    argv.emplace_back(arg);
  }
  // Fills the empty slot just before the filter: index 2 of 4 arguments, or 6 of 8 with setpriv in
  // front. The link is resolved here because in the child /proc/self/exe would name env or
  // setpriv.
  argv[argv.size() - 2] = fs::read_symlink("/proc/self/exe").string();
  TempDir dir;
  // The child may run as another user, who needs access to this folder.
  fs::permissions(dir.path(), fs::perms::all);
  const pid_t pid = ormelk::testing::spawn_with_output(argv, dir / "out");
  // Also guards the wait below, since waitpid with -1 would wait for any child.
  ASSERT_GT(pid, 0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string out = ormelk::testing::read_file(dir / "out");
  // A run that skips its test also exits with 0, so the output must say that one test passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              out.find("[  PASSED  ] 1 test") != std::string::npos)
      << out;
}

}  // namespace
}  // namespace ormelk::ai
