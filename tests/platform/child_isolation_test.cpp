// What a run can do to its reaper, and what the registry does about it, with
// the reapers the kernel allows here (isolated where it allows namespaces)
// and with plain ones (the fallback, forced by ORMELK_TEST_CHILD_FALLBACK).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"
#include "support/run_pids.hpp"
#include "support/stderr_tap.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ormelk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClaude;
using testing::HeldProcess;
using testing::TempDir;

constexpr const char* kFallback = "ORMELK_TEST_CHILD_FALLBACK";

// A fresh registry with isolated reapers where the kernel allows them, or
// with plain ones when `fallback`; nullptr (the test skips) when isolated
// ones are asked for and the kernel refuses them.
std::shared_ptr<ChildGroups> groups_for(bool fallback) {
  if (fallback) ::setenv(kFallback, "1", 1);
  auto groups = testing::fresh_child_groups();
  ::unsetenv(kFallback);
  if (!fallback && groups->isolation() == ChildGroups::Isolation::none) return nullptr;
  return groups;
}

#define GROUPS_OR_SKIP(groups, fallback)                                      \
  auto groups = groups_for(fallback);                                         \
  if (!groups) {                                                              \
    GTEST_SKIP() << "the kernel refuses pid namespaces for the reapers here"; \
  }

// The pid in `file`, once a whole line is there.
int pid_in(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string line;
  while (std::chrono::steady_clock::now() < until) {
    line = testing::read_file(file);
    if (!line.empty() && line.back() == '\n') return std::stoi(line);
    std::this_thread::sleep_for(10ms);
  }
  return testing::kNoPid;
}

bool wait_for_file(const fs::path& file) {
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(file);
}

// A run of the shell with `script`, in `folder` (empty: ours).
ChildSpec shell_run(std::string script, std::shared_ptr<ChildGroups> groups,
                    const fs::path& folder = {}) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  spec.working_folder = folder;
  spec.groups = std::move(groups);
  return spec;
}

// A fake run's tool and its three helpers (see the fake's "helpers").
struct FakeRun {
  FakeRun(const fs::path& dir, nlohmann::json reply) : fake(dir / "tool"), dir(dir) {
    reply["helpers"] = {{"stay", (dir / "stay").string()},
                        {"setsid", (dir / "setsid").string()},
                        {"daemon", (dir / "daemon").string()}};
    fake.reply(reply);
  }
  ChildSpec spec(std::shared_ptr<ChildGroups> groups) const {
    ChildSpec spec;
    spec.program = fake.path();
    spec.groups = std::move(groups);
    spec.stop_grace = 300ms;
    return spec;
  }
  // The tool and its helpers, once all have started.
  std::vector<std::unique_ptr<HeldProcess>> hold() const {
    std::vector<std::unique_ptr<HeldProcess>> out;
    for (const char* kind : {"stay", "setsid", "daemon"}) {
      out.push_back(std::make_unique<HeldProcess>(pid_in(dir / kind)));
    }
    out.push_back(std::make_unique<HeldProcess>(record()["pid"].get<int>()));
    return out;
  }
  nlohmann::json record() const { return testing::wait_for_calls(fake, 1).at(0); }

  FakeClaude fake;
  fs::path dir;
};

// SIGSTOP or SIGKILL to its reaper frees nothing of a run from an isolated
// reaper, at its time-out or at the stop of the registry. With plain
// reapers the SIGCONT of every stop wakes a stopped reaper, but a run that
// killed its reaper lives on (the README says so).
TEST(ChildIsolation, RunThatStopsOrKillsItsReaperIsStoppedWhole) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "plain reapers" : "isolated reapers");
    auto groups = groups_for(fallback);
    if (!groups) {
      std::printf("isolated reapers skipped: the kernel refuses pid namespaces here\n");
      continue;
    }
    for (int signal : {SIGSTOP, SIGKILL}) {
      for (bool at_timeout : {true, false}) {
        SCOPED_TRACE(std::string(strsignal(signal)) + (at_timeout ? ", time-out" : ", stop"));
        TempDir dir;
        FakeRun fake(dir.path(),
                     {{"signal_parent", signal}, {"wait_for", (dir / "never").string()}});
        runtime::Runtime rt(2);
        const auto deadline = std::chrono::steady_clock::now() + (at_timeout ? 4s : 120s);
        auto result = boost::asio::co_spawn(rt.executor(), run_child(fake.spec(groups), deadline),
                                            boost::asio::use_future);
        auto run = fake.hold();
        ASSERT_TRUE(wait_for_file(fake.fake.folder() / "parent_signalled"));
        if (!at_timeout) rt.block_on(groups->finish_stop(300ms));
        if (fallback && signal == SIGKILL) {
          // Its orphans live on; once they are gone the call ends.
          if (at_timeout) {
            EXPECT_FALSE(result.get());
          }
          for (const auto& p : run) {
            EXPECT_FALSE(p->ended()) << p->pid();
            p->kill();
          }
          if (!at_timeout) result.get();
        } else {
          // A stop of the registry ends the call with how the tool ended.
          EXPECT_EQ(result.get().has_value(), !at_timeout);
          for (const auto& p : run) EXPECT_TRUE(p->ended()) << p->pid();
        }
        if (!at_timeout) groups = groups_for(fallback);
      }
    }
  }
}

// Process 1 of a pid namespace: a registry of plain reapers, whose run kills
// its reaper and leaves children that end by themselves, reaps them all.
void as_process_one() {
  ASSERT_EQ(::getpid(), 1);
  TempDir dir;
  auto groups = std::make_shared<ChildGroups>(true);
  ASSERT_EQ(groups->isolation(), ChildGroups::Isolation::none);
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c",
               "sleep 0.3 & echo $! > a; setsid sleep 0.3 & echo $! > b; echo $$ > pid; "
               "kill -KILL $PPID; exec sleep 60"};
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.working_folder = dir.path();
  spec.groups = groups;
  spec.stop_grace = 300ms;
  runtime::Runtime rt(2);
  // The reaper may die before it reported the start (the call then throws
  // EIO); either way its run is orphaned to us.
  try {
    EXPECT_FALSE(rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 2s)));
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
  const int tool = pid_in(dir / "pid");
  ::kill(tool, SIGKILL);  // ours now, as every orphan
  for (int pid : {pid_in(dir / "a"), pid_in(dir / "b"), tool}) {
    EXPECT_TRUE(testing::wait_until_reaped(pid)) << pid;
  }
}

// Runs this test again in a process of its own, with `env` added and
// `prefix` before it; its output, and whether it passed.
std::pair<std::string, bool> run_again(const char* test, std::vector<std::string> prefix,
                                       std::vector<std::string> env, pid_t* started = nullptr) {
  TempDir dir;
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back("/usr/bin/env");
  for (auto& e : env) argv.push_back(std::move(e));
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back(std::string("--gtest_filter=") + test);
  const pid_t pid = testing::spawn_with_output(std::move(argv), dir / "out");
  if (pid < 0) return {"spawn failed", false};
  if (started != nullptr) {
    *started = pid;
    return {"", true};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string out = testing::read_file(dir / "out");
  return {out, WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                   out.find("[  PASSED  ] 1 test") != std::string::npos};
}

TEST(ChildIsolation, AsProcessOneEveryOrphanIsReaped) {
  if (std::getenv("ORMELK_TEST_AS_INIT") != nullptr) {
    as_process_one();
    return;
  }
  if (!fs::exists("/usr/bin/unshare") || ::geteuid() != 0) {
    GTEST_SKIP() << "needs unshare and root for a pid namespace";
  }
  auto [out, passed] = run_again("ChildIsolation.AsProcessOneEveryOrphanIsReaped",
                                 {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"},
                                 {"ORMELK_TEST_AS_INIT=1", std::string(kFallback) + "=1"});
  if (out.find("unshare failed") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_TRUE(passed) << out;
}

// Run by a user without privileges: each run is in a user namespace of its
// own that maps the user's ids onto themselves, so it sees its own uid, gid
// and working folder, and it can neither stop nor kill its reaper.
void unprivileged_run() {
  GROUPS_OR_SKIP(groups, false);
  EXPECT_EQ(groups->isolation(), ChildGroups::Isolation::user_namespace);
  TempDir dir;
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "kill -STOP $PPID; kill -KILL $PPID; id -u; id -g; pwd"};
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.working_folder = dir.path();
  spec.groups = groups;
  runtime::Runtime rt(2);
  auto exit = rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 60s));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->err;
  EXPECT_EQ(exit->out, std::to_string(::geteuid()) + "\n" + std::to_string(::getegid()) + "\n" +
                           fs::canonical(dir.path()).string() + "\n");
}

TEST(ChildIsolation, UnprivilegedRunKeepsItsIdsAndCannotFreeItself) {
  if (std::getenv("ORMELK_TEST_UNPRIVILEGED") != nullptr) {
    unprivileged_run();
    return;
  }
  if (!fs::exists("/usr/bin/setpriv") || ::geteuid() != 0) {
    GTEST_SKIP() << "needs setpriv and root to run as another user";
  }
  auto [out, passed] =
      run_again("ChildIsolation.UnprivilegedRunKeepsItsIdsAndCannotFreeItself",
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                {"ORMELK_TEST_UNPRIVILEGED=1"});
  if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_TRUE(passed) << out;
}

// As root, a run is in a user namespace of its own that maps every id onto
// itself: it keeps its uid and its access to files, and holds no capability
// that lifts its walls: it cannot unmount its /proc (and see the system's
// processes), read its reaper's environment (the service's) or enter its
// reaper's namespaces.
TEST(ChildIsolation, RootRunKeepsItsAccessAndHoldsNoPowerOverTheSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  GROUPS_OR_SKIP(groups, false);
  TempDir dir;
  const fs::path others = dir / "others";
  std::ofstream(others) << "kept\n";
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  fs::permissions(others, fs::perms::owner_read | fs::perms::owner_write);
  ChildSpec spec = shell_run(
      "id -u; cat others; awk '{print $1, $2, $3}' /proc/self/uid_map; "
      "umount -l /proc 2>/dev/null && echo unmounted; "
      "echo processes $(ls /proc | grep -c '^[0-9]'); "
      "cat /proc/1/environ >/dev/null 2>&1 && echo environ; "
      "nsenter -t 1 -m true 2>/dev/null && echo entered; true",
      groups, dir.path());
  runtime::Runtime rt(2);
  auto exit = rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 60s));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->err;
  std::printf("%s", exit->out.c_str());
  std::istringstream lines(exit->out);
  std::string uid, content, map, processes, rest;
  std::getline(lines, uid);
  std::getline(lines, content);
  std::getline(lines, map);
  std::getline(lines, processes);
  std::getline(lines, rest, '\0');
  EXPECT_EQ(uid, "0");
  EXPECT_EQ(content, "kept");
  EXPECT_EQ(map, "0 0 4294967295");
  // The reaper, the shell, ls and grep.
  ASSERT_EQ(processes.rfind("processes ", 0), 0u) << exit->out;
  EXPECT_LE(std::stoi(processes.substr(10)), 8) << exit->out;
  EXPECT_EQ(rest, "") << "what the run could do";
}

// In a user's process whose registry has user namespaces (the folder named
// by ORMELK_TEST_COVER_DIR): once /proc/tty has been covered, the kernel
// refuses each run a fresh /proc, and each run gets a plain reaper instead,
// which works; the first few of them say so.
void runs_after_proc_is_covered(const fs::path& dir) {
  auto groups = std::make_shared<ChildGroups>();
  if (groups->isolation() != ChildGroups::Isolation::user_namespace) {
    GTEST_SKIP() << "the kernel refuses user namespaces here";
  }
  testing::write_file(dir / "ready", "\n");
  ASSERT_TRUE(wait_for_file(dir / "covered"));
  testing::StderrTap tap;
  runtime::Runtime rt(2);
  constexpr int kRuns = 12;
  for (int i = 0; i < kRuns; ++i) {
    ChildSpec spec = shell_run("echo ok $$", groups);
    auto exit = rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 60s));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success()) << exit->err;
    // Its shell is no process 1 of a pid namespace of its own.
    EXPECT_EQ(exit->out.rfind("ok ", 0), 0u);
    EXPECT_NE(exit->out, "ok 2\n");
  }
  const std::string warning = "has a plain reaper: its namespaces could not be set up";
  ASSERT_TRUE(tap.wait_for("further such runs are not logged")) << tap.text();
  const std::string text = tap.text();
  int warnings = 0;
  for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 1) << text;
  EXPECT_LT(warnings, kRuns) << text;
}

TEST(ChildIsolation, RunWhoseNamespacesAreRefusedGetsAPlainReaper) {
  const char* stage = std::getenv("ORMELK_TEST_COVER_STAGE");
  const char* test = "ChildIsolation.RunWhoseNamespacesAreRefusedGetsAPlainReaper";
  if (stage != nullptr && std::string(stage) == "user") {
    runs_after_proc_is_covered(std::getenv("ORMELK_TEST_COVER_DIR"));
    return;
  }
  if (stage != nullptr) {
    // Root, in a mount namespace of its own: a user's process starts its
    // registry, then /proc/tty is covered beneath it.
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const pid_t user = testing::spawn_with_output(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
         "ORMELK_TEST_COVER_STAGE=user", "ORMELK_TEST_COVER_DIR=" + dir.path().string(),
         fs::read_symlink("/proc/self/exe").string(), std::string("--gtest_filter=") + test},
        dir / "out");
    ASSERT_GT(user, 0);
    const bool ready = wait_for_file(dir / "ready");
    if (ready) {
      EXPECT_EQ(::mount("none", "/proc/tty", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    }
    testing::write_file(dir / "covered", "\n");
    int status = 0;
    while (::waitpid(user, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string out = testing::read_file(dir / "out");
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                out.find("[  PASSED  ] 1 test") != std::string::npos)
        << out;
    return;
  }
  if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/setpriv") || ::geteuid() != 0) {
    GTEST_SKIP() << "needs unshare, setpriv and root";
  }
  auto [out, passed] = run_again(test, {"/usr/bin/unshare", "--mount", "--propagation", "private"},
                                 {"ORMELK_TEST_COVER_STAGE=root"});
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_TRUE(passed) << out;
}

// In a pids cgroup of its own: a run of a plain reaper whose tool answered
// at once and left behind a fork bomb that ignores SIGTERM ends, the bomb
// and all: each of its processes is sent SIGKILL before it can fork past
// the reaper.
void bomb_left_behind() {
  auto groups = groups_for(true);
  ChildSpec spec = shell_run(
      "trap '' TERM; b() { while :; do b & done; }; (b) >/dev/null 2>&1 & echo answered", groups);
  spec.stop_grace = 300ms;
  runtime::Runtime rt(2);
  auto exit = rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 60s));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, "answered\n");
  // How many processes of the bomb are left 10 s after the answer, for the
  // record: the cgroup's, less this process.
  bool counted = false;
  while (groups->size() != 0 && std::chrono::steady_clock::now() < answered + 60s) {
    if (!counted && std::chrono::steady_clock::now() >= answered + 10s) {
      std::istringstream procs(testing::read_file(std::getenv("ORMELK_TEST_BOMB")));
      int left = -1;
      for (std::string line; std::getline(procs, line);) ++left;
      std::printf("%d processes of the bomb left 10 s after the answer\n", left);
      counted = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::printf("the run ended %.1f s after the answer\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count());
  EXPECT_EQ(groups->size(), 0u) << "the bomb outlived the run's stop";
}

TEST(ChildIsolation, PlainReaperStopsAForkBombWhole) {
  if (std::getenv("ORMELK_TEST_BOMB") != nullptr) {
    bomb_left_behind();
    return;
  }
  const fs::path name = "ormelk-bomb-" + std::to_string(::getpid());
  const fs::path pids = "/sys/fs/cgroup/pids" / name;
  const fs::path unified = "/sys/fs/cgroup/unified" / name;
  std::error_code ec;
  if (::geteuid() != 0 || !fs::create_directory(pids, ec)) {
    GTEST_SKIP() << "needs root and a pids cgroup";
  }
  if (!fs::create_directory(unified, ec)) {
    fs::remove(pids, ec);
    GTEST_SKIP() << "needs a cgroup that can be killed whole";
  }
  testing::write_file(pids / "pids.max", "400\n");
  TempDir dir;
  const pid_t helper = testing::spawn_with_output(
      {"/bin/sh", "-c",
       "echo $$ > " + (pids / "cgroup.procs").string() + " && echo $$ > " +
           (unified / "cgroup.procs").string() + " && exec \"$@\"",
       "sh", "/usr/bin/env", "ORMELK_TEST_BOMB=" + (pids / "cgroup.procs").string(),
       fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=ChildIsolation.PlainReaperStopsAForkBombWhole"},
      dir / "out");
  ASSERT_GT(helper, 0);
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever is left (a bomb that outlived it) goes with its cgroup.
  testing::write_file(unified / "cgroup.kill", "1\n");
  for (int i = 0; i < 3000 && !testing::read_file(unified / "cgroup.procs").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  fs::remove(unified, ec);
  fs::remove(pids, ec);
  const std::string out = testing::read_file(dir / "out");
  std::printf("%s", out.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              out.find("[  PASSED  ] 1 test") != std::string::npos)
      << out;
}

// A process that holds a registry with one run of the fake in the folder
// named by ORMELK_TEST_HOLDER, until it is killed.
[[noreturn]] void hold_a_run(const fs::path& tool) {
  auto groups = std::make_shared<ChildGroups>();
  ChildSpawn spawn;
  spawn.program = tool.string();
  spawn.argv = {spawn.program};
  spawn.out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spawn.err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto run = groups->start(std::move(spawn));
  for (;;) ::pause();
}

void kill_service_in_mid_run(bool fallback, bool trace);

// A kill -9 of the process that holds the registry ends every run of an
// isolated reaper, also one that tried to stop its reaper or (as root) to
// trace it: the isolated run may not. A plain reaper that its run stopped or
// traced keeps the run (the README says so).
TEST(ChildIsolation, KillOfTheServiceEndsEveryRun) {
  if (const char* tool = std::getenv("ORMELK_TEST_HOLDER")) hold_a_run(tool);
  for (bool fallback : {false, true}) {
    for (bool trace : {false, true}) {
      SCOPED_TRACE(std::string(fallback ? "plain reapers" : "isolated reapers") +
                   (trace ? ", traced" : ", stopped"));
      if (!fallback && !groups_for(false)) {
        std::printf("isolated reapers skipped: the kernel refuses pid namespaces here\n");
        continue;
      }
      if (trace && ::geteuid() != 0) {
        std::printf("tracing skipped: only root may attach to a reaper\n");
        continue;
      }
      kill_service_in_mid_run(fallback, trace);
    }
  }
}

void kill_service_in_mid_run(bool fallback, bool trace) {
  {
    TempDir dir;
    nlohmann::json reply = {{"wait_for", (dir / "never").string()}};
    if (trace) {
      reply["trace_parent"] = true;
    } else {
      reply["signal_parent"] = SIGSTOP;
    }
    FakeRun fake(dir.path(), reply);
    std::vector<std::string> env = {"ORMELK_TEST_HOLDER=" + fake.fake.path().string()};
    if (fallback) env.push_back(std::string(kFallback) + "=1");
    pid_t holder = -1;
    ASSERT_TRUE(run_again("ChildIsolation.KillOfTheServiceEndsEveryRun", {}, env, &holder).second);
    auto run = fake.hold();
    const fs::path done = fake.fake.folder() / (trace ? "parent_traced" : "parent_signalled");
    ASSERT_TRUE(wait_for_file(done));
    if (trace && !fallback) {
      EXPECT_EQ(testing::read_file(done), "refused\n");
    }
    const int reaper = fake.record()["ppid"].get<int>();
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (const auto& p : run) {
      if (!fallback) {
        EXPECT_TRUE(p->wait_ended()) << p->pid();
      } else {
        EXPECT_FALSE(p->ended()) << p->pid();
      }
    }
    if (fallback) {
      // The stopped or traced reaper (now init's) and its run are ended here.
      HeldProcess stopped(reaper);
      stopped.kill();
      for (const auto& p : run) p->kill();
    }
  }
}

// The state of the registries' keeper threads ("child-keeper"): true when
// each sleeps in poll.
bool keepers_sleep_in_poll() {
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = testing::read_file(task.path() / "comm");
    if (name != "child-keeper\n") continue;
    any = true;
    std::istringstream stat(testing::read_file(task.path() / "stat"));
    std::string line = stat.str();
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') {
      return false;
    }
    std::istringstream call(testing::read_file(task.path() / "syscall"));
    long number = -1;
    call >> number;
    if (number != SYS_poll && number != SYS_ppoll) return false;
  }
  return any;
}

// SIGCHLD left ignored by whoever started us, or ignored later, neither
// fails a run nor has the keeper spin: it sleeps in poll once the run is
// over.
TEST(ChildIsolation, IgnoredChildSignalFailsNoRun) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "plain reapers" : "isolated reapers");
    for (bool ignored_later : {false, true}) {
      SCOPED_TRACE(ignored_later ? "ignored after the registry was built" : "ignored at start");
      ::signal(SIGCHLD, SIG_IGN);
      auto groups = groups_for(fallback);
      struct sigaction now {};
      ::sigaction(SIGCHLD, nullptr, &now);
      EXPECT_NE(now.sa_handler, SIG_IGN) << "left ignored";
      if (ignored_later) ::signal(SIGCHLD, SIG_IGN);
      if (!groups) continue;
      ChildSpec spec;
      spec.program = "/bin/sh";
      spec.args = {"-c", "printf ok; sleep 0.1 & exit 0"};
      spec.environment = {"PATH=/usr/bin:/bin"};
      spec.groups = groups;
      runtime::Runtime rt(2);
      auto exit = rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 60s));
      ::signal(SIGCHLD, SIG_DFL);
      ASSERT_TRUE(exit);
      EXPECT_TRUE(exit->success());
      EXPECT_EQ(exit->out, "ok");
      bool sleeping = false;
      for (int i = 0; i < 3000 && !(sleeping = keepers_sleep_in_poll()); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(sleeping) << "a keeper does not sleep";
    }
  }
}

// A run that ptrace-attaches its reaper (root only) stops all the same:
// the call and the registry's end come, each within its bound.
TEST(ChildIsolation, RunThatTracesItsReaperStopsWithinItsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may attach to a reaper";
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "plain reapers" : "isolated reapers");
    auto groups = groups_for(fallback);
    if (!groups) continue;
    TempDir dir;
    FakeRun fake(dir.path(), {{"trace_parent", true}, {"wait_for", (dir / "never").string()}});
    auto run_and_end = std::async(std::launch::async, [&] {
      runtime::Runtime rt(2);
      auto exit = rt.block_on(run_child(fake.spec(groups), std::chrono::steady_clock::now() + 3s));
      groups.reset();  // the last holder: the registry's end
      return exit;
    });
    auto run = fake.hold();
    const int reaper = fake.record()["ppid"].get<int>();
    ASSERT_EQ(run_and_end.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(run_and_end.get());
    if (!fallback) {
      for (const auto& p : run) EXPECT_TRUE(p->ended()) << p->pid();
      continue;
    }
    // The tool (its tracer) lives on; once it is gone the reaper's zombie
    // is ours to reap.
    for (const auto& p : run) p->kill();
    HeldProcess zombie(reaper);
    EXPECT_TRUE(zombie.wait_ended());
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(reaper), &info, WEXITED), 0);
  }
}

// Every process of an isolated run gets SIGTERM before the SIGKILL, also a
// helper in a session of its own whose parent ignores SIGTERM.
TEST(ChildIsolation, EveryProcessOfTheRunGetsSigtermFirst) {
  GROUPS_OR_SKIP(groups, false);
  TempDir dir;
  ChildSpec spec = shell_run(
      "setsid sh -c 'trap \"echo > got-term; exit 0\" TERM; echo > helper; "
      "while :; do sleep 0.05; done' & "
      "trap '' TERM; while [ ! -e helper ]; do sleep 0.05; done; echo $$ > pid; "
      "while :; do sleep 1; done",
      groups, dir.path());
  runtime::Runtime rt(2);
  auto result = boost::asio::co_spawn(
      rt.executor(), run_child(std::move(spec), std::chrono::steady_clock::now() + 120s),
      boost::asio::use_future);
  pid_in(dir / "pid");
  rt.block_on(groups->finish_stop(1000ms));
  auto exit = result.get();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->term_signal, SIGKILL);
  EXPECT_TRUE(fs::exists(dir / "got-term"));
}

// What a tool that ended by itself left behind is stopped by its reaper,
// which then ends: 30 runs that each leave a daemon leave no run, no daemon
// and no descriptor behind.
TEST(ChildIsolation, LeftoversGoWithTheirReaperOnceTheToolEnded) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "plain reapers" : "isolated reapers");
    auto groups = groups_for(fallback);
    if (!groups) continue;
    TempDir dir;
    FakeClaude fake(dir / "tool");
    fake.reply({{"stdout", "done"}, {"helpers", {{"daemon", (dir / "daemon").string()}}}});
    runtime::Runtime rt(2);
    auto one_run = [&] {
      ChildSpec spec;
      spec.program = fake.path();
      spec.groups = groups;
      auto exit = rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 60s));
      EXPECT_TRUE(exit && exit->success());
      EXPECT_TRUE(testing::wait_until_stopped(pid_in(dir / "daemon"), 30));
      fs::remove(dir / "daemon");
    };
    one_run();  // the runtime's and the keeper's own descriptors are made
    std::size_t before = 0;
    ASSERT_TRUE(testing::runs_settled(*groups, before));
    before = testing::open_descriptors();
    for (int i = 0; i < 30; ++i) one_run();
    EXPECT_TRUE(testing::runs_settled(*groups, before))
        << testing::open_descriptors() << " descriptors open, " << before << " before; "
        << groups->size() << " runs";
  }
}

// The end of a registry with 20 live runs that ignore SIGTERM stops them
// all at once: it ends within about one grace, not one per run, and nothing
// of them is left.
TEST(ChildIsolation, EndOfTheRegistryStopsEveryRunAtOnce) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "plain reapers" : "isolated reapers");
    auto groups = groups_for(fallback);
    if (!groups) continue;
    TempDir dir;
    std::vector<std::shared_ptr<ChildRun>> runs;
    std::vector<std::unique_ptr<HeldProcess>> held;
    for (int i = 0; i < 20; ++i) {
      const fs::path folder = dir / std::to_string(i);
      fs::create_directories(folder);
      ChildSpawn spawn;
      spawn.program = "/bin/sh";
      spawn.argv = {"/bin/sh", "-c", "trap '' TERM; echo $$ > pid; while :; do sleep 1; done"};
      spawn.environment = {"PATH=/usr/bin:/bin"};
      spawn.working_folder = folder.string();
      spawn.out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      spawn.err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      runs.push_back(groups->start(std::move(spawn)));
      held.push_back(
          std::make_unique<HeldProcess>(testing::outer_pid(pid_in(folder / "pid"), folder)));
    }
    // One grace for all (2 s), then the kills; one after another it would
    // take 40 s.
    auto ended = std::async(std::launch::async, [g = std::move(groups)]() mutable { g.reset(); });
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
    ended.wait();
    for (const auto& h : held) EXPECT_TRUE(h->wait_ended()) << h->pid();
  }
}

// A call whose caller gives up (cancelled by a time limit around it, or its
// task destroyed) stops its run.
TEST(ChildIsolation, CancelledCallStopsItsRun) {
  for (bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "task destroyed" : "call cancelled");
    auto groups = groups_for(false);
    if (!groups) groups = groups_for(true);
    TempDir dir;
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "sleep 60 & echo $! > sub; echo $$ > pid; wait"};
    spec.environment = {"PATH=/usr/bin:/bin"};
    spec.working_folder = dir.path();
    spec.groups = groups;
    spec.stop_grace = 300ms;
    std::vector<std::unique_ptr<HeldProcess>> held;
    auto hold_run = [&] {
      for (const char* file : {"pid", "sub"}) {
        held.push_back(
            std::make_unique<HeldProcess>(testing::outer_pid(pid_in(dir / file), dir.path())));
      }
    };
    const auto far = std::chrono::steady_clock::now() + 120s;
    if (destroyed) {
      runtime::Runtime rt(1);
      boost::asio::co_spawn(rt.executor(), run_child(std::move(spec), far), boost::asio::detached);
      hold_run();
    } else {
      runtime::Runtime rt(2);
      auto limited = runtime::with_timeout(run_child(std::move(spec), far), 1500ms);
      auto call = boost::asio::co_spawn(rt.executor(), std::move(limited), boost::asio::use_future);
      hold_run();
      EXPECT_FALSE(call.get());
    }
    for (const auto& h : held) EXPECT_TRUE(h->wait_ended()) << h->pid();
  }
}

}  // namespace
}  // namespace ormelk::platform
