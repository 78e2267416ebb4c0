#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/private_folder.hpp"
#include "platform/program_path.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/descriptor_limit.hpp"
#include "support/fake_claude.hpp"
#include "support/run_pids.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClaude;
using testing::TempDir;

// The registry of the runs of a test that stops none.
std::shared_ptr<ChildGroups> test_groups() { return testing::test_child_groups(); }

std::optional<ChildExit> run(ChildSpec spec, std::chrono::milliseconds limit = 30s) {
  if (!spec.groups) spec.groups = test_groups();
  runtime::Runtime rt(2);
  return rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + limit));
}

ChildSpec shell(const std::string& script, std::optional<std::string> input = std::nullopt) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.input = std::move(input);
  return spec;
}

TEST(RunChild, ReportsExitCodeSignalAndBothStreams) {
  auto exit = run(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(exit->out, "out");
  EXPECT_EQ(exit->err, "err");
  EXPECT_FALSE(exit->success());

  auto killed = run(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->term_signal, SIGKILL);
  EXPECT_FALSE(killed->success());
}

TEST(RunChild, InputArrivesWholeAndStdinIsNullWithout) {
  std::string big(500 * 1024, 'p');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto echoed = run(shell("cat", big));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, big);

  auto empty = run(shell("cat"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->success());
  EXPECT_EQ(empty->out, "");
}

// The child fills both output pipes before it reads its input: only reading
// and writing at the same time gets through.
TEST(RunChild, ReadsAndWritesConcurrently) {
  TempDir home;
  FakeClaude fake(home.path());
  fake.reply({{"early_stdout_bytes", 1 << 20}, {"early_stderr_bytes", 1 << 20}});
  ChildSpec spec;
  spec.program = fake.path();
  spec.input = std::string(500 * 1024, 'i');
  auto exit = run(std::move(spec));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out.size(), 1u << 20);
  EXPECT_EQ(exit->err.size(), 1u << 20);
  EXPECT_EQ(fake.calls().at(0)["stdin_bytes"], 500 * 1024);
}

TEST(RunChild, ChildThatIgnoresItsInputIsNoFailure) {
  auto exit = run(shell("exit 0", std::string(2 << 20, 'q')));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

TEST(RunChild, ChildSeesOnlyWhatItIsGiven) {
  TempDir home;
  TempDir work;
  FakeClaude fake(home.path());
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  ChildSpec spec;
  spec.program = fake.path();
  spec.args = {"one", "two words", ""};
  spec.working_folder = work.path();
  spec.environment = {"ONLY=this"};
  auto exit = run(std::move(spec));
  ::close(leaked);
  ASSERT_TRUE(exit);
  auto call = fake.calls().at(0);
  EXPECT_EQ(call["argv"], nlohmann::json({fake.path().string(), "one", "two words", ""}));
  EXPECT_EQ(call["cwd"], fs::canonical(work.path()).string());
  EXPECT_EQ(call["env"], nlohmann::json({"ONLY=this"}));
  EXPECT_EQ(call["fds"], nlohmann::json({0, 1, 2}));
}

TEST(RunChild, StartFailuresThrowTheSystemError) {
  TempDir dir;
  testing::write_file(dir / "plain", "not a program");
  struct Case {
    fs::path program;
    std::errc expected;
    bool registry = true;
  } cases[] = {
      {dir / "missing", std::errc::no_such_file_or_directory},
      {dir / "plain", std::errc::permission_denied},
      {"relative/claude", std::errc::no_such_file_or_directory},
      {"/bin/true", std::errc::invalid_argument, false},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.program = c.program;
    if (!c.registry) {
      runtime::Runtime rt(1);
      try {
        rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 30s));
        ADD_FAILURE() << "started without a registry";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(c.expected));
      }
      continue;
    }
    try {
      run(std::move(spec));
      ADD_FAILURE() << c.program << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.expected)) << c.program;
    }
  }
}

// The pid a child's script wrote to `file` in `dir`, once its line is there
// (the shell creates the file before it writes the number).
int pid_in(const fs::path& dir, const char* file) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(dir / file)) {
      line = testing::read_file(dir / file);
      if (!line.empty() && line.back() == '\n') break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::stoi(line);
}

// The same for a pid that a shell of a run wrote ($$, $!), which is its own
// (in the run's pid namespace, when it has one), as we see it; `dir` is the
// shell's working folder. kNoPid once that process is gone.
int run_pid_in(const fs::path& dir, const char* file) {
  return testing::outer_pid(pid_in(dir, file), dir);
}

// Past the deadline the child's group is stopped, SIGTERM first and SIGKILL
// for what ignores it, and the call returns only once the child has been
// reaped. What the child started goes with it. A child that ended by itself
// while its own child holds the pipes has that child stopped at once and
// gives its own end.
TEST(RunChild, DeadlineStopsTheChildWithItsGroupAndReapsIt) {
  const struct {
    const char* name;
    // Writes its own pid to "pid" and that of the child it starts, if any,
    // to "sub".
    std::string script;
    bool ends_in_time = false;
  } cases[] = {
      {"ends on SIGTERM", "echo $$ > pid; exec sleep 60"},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > pid; exec sleep 60"},
      {"ended, its own child holds the pipes", "sleep 60 & echo $! > sub; echo $$ > pid; exit 0",
       true},
      {"waits for its own child", "sleep 60 & echo $! > sub; echo $$ > pid; wait"},
      {"its own child ignores SIGTERM",
       "(trap '' TERM; exec sleep 60) & echo $! > sub; echo $$ > pid; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChildSpec spec = shell(c.script);
    spec.working_folder = dir.path();
    spec.stop_grace = 300ms;
    auto exit = run(std::move(spec), c.ends_in_time ? 60s : 1500ms);
    EXPECT_EQ(exit.has_value(), c.ends_in_time);
    if (exit) {
      EXPECT_TRUE(exit->success());
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(run_pid_in(dir.path(), "pid"))));
    if (fs::exists(dir / "sub")) {
      EXPECT_TRUE(testing::wait_until_stopped(run_pid_in(dir.path(), "sub")));
    }
  }
}

// A stop of the groups reaches every child still running, whether a call
// still awaits it or not; what ignores SIGTERM is killed at the end of the
// grace; later starts are refused.
TEST(ChildGroups, StopReachesEveryChildWithWhatItStartedAndRefusesLaterStarts) {
  auto groups = testing::fresh_child_groups();
  TempDir dir;
  auto spec_in = [&](const std::string& name, const std::string& script) {
    fs::create_directories(dir / name);
    ChildSpec spec = shell(script);
    spec.working_folder = dir / name;
    spec.groups = groups;
    return spec;
  };
  const auto far = std::chrono::steady_clock::now() + 120s;
  const std::string waits = "sleep 60 & echo $! > sub; echo $$ > pid; wait";
  const std::string ignores =
      "trap '' TERM; (trap '' TERM; exec sleep 60) & echo $! > sub; "
      "echo $$ > pid; while :; do wait; done";

  runtime::Runtime rt(2);
  std::vector<std::future<std::optional<ChildExit>>> ends;
  for (const auto& [name, script] : {std::pair{"awaited", waits}, std::pair{"stubborn", ignores}}) {
    auto done = std::make_shared<std::promise<std::optional<ChildExit>>>();
    ends.push_back(done->get_future());
    boost::asio::co_spawn(rt.executor(), run_child(spec_in(name, script), far),
                          [done](std::exception_ptr, std::optional<ChildExit> exit) {
                            done->set_value(std::move(exit));
                          });
    pid_in(dir / name, "sub");
  }
  EXPECT_EQ(groups->size(), 2u);

  rt.block_on(groups->finish_stop(500ms));
  // The awaited calls end with what ended their children.
  const int signals[] = {SIGTERM, SIGKILL};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    ASSERT_EQ(ends[i].wait_for(10s), std::future_status::ready);
    auto exit = ends[i].get();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->term_signal, signals[i]);
  }
  EXPECT_EQ(groups->size(), 0u);

  try {
    rt.block_on(run_child(spec_in("late", "exit 0"), far));
    ADD_FAILURE() << "a start after the stop ran";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECANCELED);
  }
}

// The pids of the helpers a fake run started, once each has written its own.
struct Helpers {
  int stay = 0;
  int setsid = 0;
  int daemon = 0;
  std::vector<int> all() const { return {stay, setsid, daemon}; }
};

nlohmann::json helpers_in(const fs::path& dir) {
  return {{"stay", (dir / "stay").string()},
          {"setsid", (dir / "setsid").string()},
          {"daemon", (dir / "daemon").string()}};
}

Helpers helper_pids(const fs::path& dir) {
  return {pid_in(dir, "stay"), pid_in(dir, "setsid"), pid_in(dir, "daemon")};
}

using Held = testing::HeldProcess;

std::vector<std::unique_ptr<Held>> hold(const std::vector<int>& pids) {
  std::vector<std::unique_ptr<Held>> out;
  for (int pid : pids) out.push_back(std::make_unique<Held>(pid));
  return out;
}

// The children of this process that are zombies.
std::vector<int> zombie_children() {
  std::vector<int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(testing::read_file(task.path() / "children"));
    for (int pid = 0; children >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
        out.push_back(pid);
      }
    }
  }
  return out;
}

// Past its deadline a run is stopped whole: each helper it started goes
// with it, whatever it did to leave (a session of its own, a daemon whose
// parent ended at once, a plain background child), SIGKILL for what
// ignores SIGTERM. The call returns once all of it is gone and reaped.
TEST(RunChild, DeadlineStopsEveryHelperOfTheRun) {
  for (bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "helpers ignore SIGTERM" : "helpers end on SIGTERM");
    auto groups = testing::fresh_child_groups();
    TempDir dir;
    FakeClaude fake(dir / "tool");
    fake.reply({{"helpers", helpers_in(dir.path())},
                {"helpers_ignore_term", ignores_term},
                {"wait_for", (dir / "never").string()}});
    ChildSpec spec;
    spec.program = fake.path();
    spec.groups = groups;
    spec.stop_grace = 300ms;
    runtime::Runtime rt(2);
    auto result = boost::asio::co_spawn(
        rt.executor(), run_child(std::move(spec), std::chrono::steady_clock::now() + 3s),
        boost::asio::use_future);
    auto helpers = hold(helper_pids(dir.path()).all());
    EXPECT_FALSE(result.get());
    for (const auto& h : helpers) EXPECT_TRUE(h->ended()) << h->pid();
    EXPECT_EQ(groups->size(), 0u);
    EXPECT_EQ(zombie_children(), std::vector<int>{});
  }
}

// What a run that ended by itself left behind (a plain child, a helper in a
// session of its own, a daemon; all ignoring SIGTERM) is stopped by its
// reaper, which then ends; a stop of the groups ends everything a run still
// in progress has started. All of it is reaped.
TEST(ChildGroups, LeftoversOfAnEndedRunAndEveryHelperAtTheStopEnd) {
  auto groups = testing::fresh_child_groups();
  TempDir dir;
  auto spec_for = [&](const std::string& name, nlohmann::json reply) {
    fs::create_directories(dir / name);
    FakeClaude fake(dir / name / "tool");
    reply["helpers"] = helpers_in(dir / name);
    reply["helpers_ignore_term"] = true;
    fake.reply(reply);
    ChildSpec spec;
    spec.program = fake.path();
    spec.groups = groups;
    spec.stop_grace = 300ms;
    return std::pair{std::move(fake), std::move(spec)};
  };
  const auto far = std::chrono::steady_clock::now() + 120s;
  runtime::Runtime rt(2);

  auto [ended_fake, ended_spec] =
      spec_for("ended", {{"stdout", "done"}, {"wait_for", (dir / "go").string()}});
  auto ending = boost::asio::co_spawn(rt.executor(), run_child(std::move(ended_spec), far),
                                      boost::asio::use_future);
  auto left = hold(helper_pids(dir / "ended").all());
  testing::write_file(dir / "go", "");
  auto ended = ending.get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  EXPECT_EQ(ended->out, "done");
  for (const auto& h : left) EXPECT_TRUE(h->wait_ended()) << h->pid();

  auto [stubborn_fake, stubborn_spec] =
      spec_for("stubborn", {{"wait_for", (dir / "never").string()}});
  stubborn_spec.stop_grace = kChildStopGrace;
  auto running = boost::asio::co_spawn(rt.executor(), run_child(std::move(stubborn_spec), far),
                                       boost::asio::use_future);
  auto stubborn = hold(helper_pids(dir / "stubborn").all());

  rt.block_on(groups->finish_stop(500ms));
  for (const auto& h : stubborn) EXPECT_TRUE(h->ended()) << h->pid();
  auto exit = running.get();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->term_signal, SIGTERM);
  EXPECT_EQ(groups->size(), 0u);
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

// Starts `argv` as a child of this test process, outside any registry, in a
// session of its own when asked; its standard streams are the null device.
pid_t spawn_outside(std::vector<std::string> argv, bool own_session) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | (own_session ? POSIX_SPAWN_SETSID : 0));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char* env[] = {nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  return pid;
}

// True once `pid` is a child of this process, polling up to 30 seconds.
bool wait_until_our_child(int pid) {
  for (int i = 0; i < 1500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      int parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid()) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A run that hangs past its deadline (1 s), with a short grace.
std::optional<ChildExit> hanging_run(const std::shared_ptr<ChildGroups>& groups,
                                     const fs::path& dir) {
  ChildSpec spec = shell("echo $$ > pid; exec sleep 60");
  spec.working_folder = dir;
  spec.groups = groups;
  spec.stop_grace = 300ms;
  return run(std::move(spec), 1s);
}

// Kills and reaps a child of this test process.
void end_own_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// Processes that are no run's are never signalled, neither by a run's
// time-out nor by the stop, even when they are children of this process:
// one it had before its registry was built (as a service inherits from a
// wrapper that execs it), and one re-parented to it from a process tree of
// someone else's (this process made subreaper for the test).
TEST(ChildGroups, SignalsNothingThatIsNoRuns) {
  TempDir dir;
  const pid_t inherited = spawn_outside({"/bin/sleep", "600"}, true);
  auto groups = testing::fresh_child_groups();

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L), 0);
  FakeClaude other(dir / "other");
  other.reply(
      {{"helpers", {{"setsid", (dir / "orphan").string()}}}, {"wait_for", (dir / "go").string()}});
  const pid_t middle = spawn_outside({other.path().string()}, false);
  const int orphan = pid_in(dir.path(), "orphan");
  testing::write_file(dir / "go", "");
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  ASSERT_TRUE(wait_until_our_child(orphan));
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L), 0);

  fs::create_directories(dir / "run");
  EXPECT_FALSE(hanging_run(groups, dir / "run"));
  EXPECT_TRUE(testing::wait_until_reaped(run_pid_in(dir / "run", "pid")));
  runtime::Runtime rt(2);
  rt.block_on(groups->finish_stop(300ms));
  for (pid_t pid : {inherited, static_cast<pid_t>(orphan)}) {
    EXPECT_TRUE(testing::process_running(pid)) << pid;
    end_own_child(pid);
  }
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

// The registry the service builds reaps, when they end, the children the
// process had before it was built, and never signals them.
TEST(ChildGroups, ReapsInheritedChildrenWhenTheyEnd) {
  const pid_t inherited = spawn_outside({"/bin/sleep", "600"}, true);
  auto groups = std::make_shared<ChildGroups>(true);
  runtime::Runtime rt(2);
  rt.block_on(groups->finish_stop(300ms));
  ASSERT_TRUE(testing::process_running(inherited));
  ::kill(inherited, SIGKILL);
  EXPECT_TRUE(testing::wait_until_reaped(inherited));
}

// A start that fails once its reaper exists (the program cannot be
// exec'd), and a start that runs out of descriptors at any step, leave no
// descriptor, no run and no zombie behind, and later starts work.
TEST(ChildGroups, FailedStartsLeaveNothingBehind) {
  if (testing::judged_in_child_at_descriptor_limit()) return;
  auto groups = testing::fresh_child_groups();
  TempDir dir;
  testing::write_file(dir / "plain", "not a program");
  runtime::Runtime rt(2);
  // No run left and, once `before` is taken, no descriptor more than it.
  std::size_t before = 0;
  auto settled = [&] { return testing::runs_settled(*groups, before); };
  auto start = [&](const fs::path& program) {
    ChildSpec spec = shell("exit 0");
    spec.program = program;
    spec.groups = groups;
    try {
      auto exit = rt.block_on(run_child(std::move(spec), std::chrono::steady_clock::now() + 30s));
      return exit && exit->success();
    } catch (const std::system_error&) {
      return false;
    }
  };
  ASSERT_TRUE(start("/bin/sh"));  // the runtime's and keeper's own descriptors are made
  ASSERT_TRUE(settled());
  before = testing::open_descriptors();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(start(i % 2 ? dir / "plain" : dir / "missing"));
  EXPECT_TRUE(settled()) << testing::open_descriptors() << " descriptors open, " << before
                         << " before";

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (std::size_t spare = 0; spare < 16; ++spare) {
    SCOPED_TRACE(spare);
    rlimit tight = saved;
    tight.rlim_cur = before + spare;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    (void)start("/bin/sh");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(settled()) << testing::open_descriptors() << " descriptors open, " << before
                           << " before";
  }
  EXPECT_TRUE(start("/bin/sh"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

// The pid a fresh process gets next, in a pid namespace of our own.
void next_pid_is(pid_t pid) { std::ofstream("/proc/sys/kernel/ns_last_pid") << (pid - 1); }

// A run started straight from the registry; its program (a shell running
// `script`) writes its own pid and its reaper's to files in `dir`.
std::shared_ptr<ChildRun> start_raw(ChildGroups& groups, const fs::path& dir,
                                    const std::string& script,
                                    std::chrono::milliseconds grace = 300ms) {
  ChildSpawn spawn;
  spawn.program = "/bin/sh";
  spawn.argv = {"/bin/sh", "-c", "echo $PPID > reaper; echo $$ > pid; " + script};
  spawn.environment = {"PATH=/usr/bin:/bin"};
  spawn.working_folder = dir.string();
  spawn.out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spawn.err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spawn.stop_grace = grace;
  return groups.start(std::move(spawn));
}

// Waits (on the run's own event) until its state satisfies `done`.
template <class Done>
ChildRun::State wait_for_state(const ChildRun& run, Done done) {
  for (;;) {
    ChildRun::State s = run.state();
    if (done(s)) return s;
    pollfd p{run.notify_fd(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return s;
    std::uint64_t n = 0;
    (void)!::read(run.notify_fd(), &n, sizeof n);
  }
}

bool is_ended(const ChildRun::State& s) { return s.phase == ChildRun::Phase::ended; }

// Inside a pid namespace of the test's own (where it is process 1 and can
// choose the next pid), no stop ever reaches a process that took over a pid
// of a run: neither a late stop of a run that is over, whose reaper's pid a
// new run's reaper now has, nor the stop of every run, when the pid of a
// run's program (which ended, while a helper keeps its run) or of an ended
// run's reaper belongs to a process of no run. With plain reapers: one in a
// pid namespace of its own signals nothing outside its run.
void pid_reuse_inside_namespace() {
  ASSERT_EQ(::getpid(), 1);
  TempDir dir;
  auto groups = testing::fresh_child_groups();
  runtime::Runtime rt(2);
  for (const char* name : {"over", "next", "kept"}) fs::create_directories(dir / name);

  // A run that is over, and a new one whose reaper has the old reaper's pid.
  auto over = start_raw(*groups, dir / "over", "exit 0");
  ASSERT_TRUE(is_ended(wait_for_state(*over, is_ended)));
  const int old_reaper = pid_in(dir / "over", "reaper");
  next_pid_is(old_reaper);
  auto next = start_raw(*groups, dir / "next", "while [ ! -e ../go ]; do sleep 0.05; done; exit 7");
  ASSERT_EQ(pid_in(dir / "next", "reaper"), old_reaper)
      << "the namespace did not hand out the chosen pid";
  over->stop(0ms);
  over->kill_reaper();
  testing::write_file(dir / "go", "");
  ChildRun::State late = wait_for_state(*next, is_ended);
  EXPECT_EQ(late.exit_code, 7) << "signal " << late.term_signal;

  // A run whose program ended while its helper lives on; strangers on the
  // program's pid and on the ended runs' reapers' pids.
  // Its helper ignores SIGTERM and its grace is long: it outlives the
  // program until the stop below.
  auto kept = start_raw(*groups, dir / "kept",
                        "sh -c 'trap \"\" TERM; echo $$ > helper; exec setsid sleep 600' & "
                        "while [ ! -e helper ]; do sleep 0.01; done; exit 0",
                        600s);
  const int helper = pid_in(dir / "kept", "helper");
  Held held_helper(helper);
  wait_for_state(*kept,
                 [](const ChildRun::State& s) { return s.phase >= ChildRun::Phase::exited; });
  const int program = pid_in(dir / "kept", "pid");
  ASSERT_TRUE(testing::wait_until_reaped(program));
  std::vector<pid_t> strangers;
  for (int pid : {program, old_reaper}) {
    next_pid_is(pid);
    strangers.push_back(spawn_outside({"/bin/sleep", "600"}, true));
    EXPECT_EQ(strangers.back(), pid) << "the namespace did not hand out the chosen pid";
  }

  rt.block_on(groups->finish_stop(300ms));
  EXPECT_TRUE(held_helper.ended());
  for (pid_t pid : strangers) {
    EXPECT_TRUE(testing::process_running(pid)) << pid;
    end_own_child(pid);
  }
}

TEST(ChildGroups, NeverSignalsAReusedPid) {
  if (std::getenv("ORMELK_TEST_PID_NAMESPACE") != nullptr) {
    pid_reuse_inside_namespace();
    return;
  }
  // The same test again, as process 1 of a pid namespace of its own.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "--pid",
                                   "--fork",
                                   "--mount-proc",
                                   "/usr/bin/env",
                                   "ORMELK_TEST_PID_NAMESPACE=1",
                                   "ORMELK_TEST_CHILD_FALLBACK=1",
                                   self,
                                   "--gtest_filter=ChildGroups.NeverSignalsAReusedPid"};
  if (!fs::exists(argv[0]) || ::geteuid() != 0) {
    GTEST_SKIP() << "needs unshare and root for a pid namespace";
  }
  TempDir dir;
  const pid_t pid = testing::spawn_with_output(argv, dir / "out");
  ASSERT_GE(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string out = testing::read_file(dir / "out");
  if (out.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no pid namespace here: " << out;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Past its limit on either stream the run is stopped and the call fails
// with what the limit was.
TEST(RunChild, OutputPastItsLimitStopsTheRun) {
  for (const char* stream : {"", " >&2"}) {
    TempDir dir;
    ChildSpec spec =
        shell(std::string("echo $$ > pid; head -c 5000 /dev/zero") + stream + "; exec sleep 60");
    spec.working_folder = dir.path();
    spec.output_limit = 1000;
    spec.stop_grace = 300ms;
    try {
      run(std::move(spec));
      ADD_FAILURE() << "no failure";
    } catch (const ChildOutputTooLarge& e) {
      EXPECT_EQ(e.limit(), 1000u);
      EXPECT_STREQ(e.what(), "output larger than 1000 bytes");
    }
    EXPECT_TRUE(testing::wait_until_reaped(run_pid_in(dir.path(), "pid")));
  }
}

TEST(ProgramPath, FirstAbsoluteExecutableRegularFile) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b/tool");  // a folder of that name
  fs::create_directories(dir / "c");
  fs::create_directories(dir / "d");
  testing::write_file(dir / "a/tool", "");  // not executable
  testing::write_file(dir / "c/tool", "#!/bin/sh\n");
  testing::write_file(dir / "d/tool", "#!/bin/sh\n");
  fs::permissions(dir / "c/tool", fs::perms::owner_all);
  fs::permissions(dir / "d/tool", fs::perms::owner_all);
  std::string list = "::relative:" + (dir / "a").string() + ":" + (dir / "b").string() + ":" +
                     (dir / "c").string() + ":" + (dir / "d").string();
  EXPECT_EQ(find_on_path("tool", list), dir / "c/tool");
  EXPECT_EQ(find_on_path("tool", (dir / "a").string()), std::nullopt);
  EXPECT_EQ(find_on_path("tool", ""), std::nullopt);
}

TEST(PrivateFolder, OneFolderOfOursUnderTmpMadeAnewWhenGone) {
  fs::path first = private_work_folder();
  EXPECT_EQ(first.parent_path(), "/tmp");
  EXPECT_EQ(first.filename().string().rfind("ormelk-", 0), 0u);
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(private_work_folder(), first);
  fs::remove(first);
  fs::path second = private_work_folder();
  EXPECT_TRUE(fs::is_directory(second));
  fs::permissions(second, fs::perms::group_read, fs::perm_options::add);
  EXPECT_NE(private_work_folder(), second);
  fs::remove(second);
}

TEST(Environment, DropsTheNamedVariablesOnly) {
  ::setenv("ORMELK_TEST_KEEP", "1", 1);
  ::setenv("ORMELK_TEST_DROP", "2", 1);
  auto env = environment_without({"ORMELK_TEST_DROP"});
  ::unsetenv("ORMELK_TEST_KEEP");
  ::unsetenv("ORMELK_TEST_DROP");
  EXPECT_NE(std::find(env.begin(), env.end(), "ORMELK_TEST_KEEP=1"), env.end());
  for (const auto& e : env) EXPECT_NE(e.rfind("ORMELK_TEST_DROP=", 0), 0u) << e;
}

}  // namespace
}  // namespace ormelk::platform
