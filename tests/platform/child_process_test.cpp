#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClaude;
using testing::TempDir;

// The registry of the runs of a test that stops none (a process should have
// one registry that starts children at a time).
const std::shared_ptr<ChildGroups>& test_groups() {
  static const auto groups = std::make_shared<ChildGroups>();
  return groups;
}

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

// Past the deadline the child's group is stopped, SIGTERM first and SIGKILL
// for what ignores it, and the call returns only once the child has been
// reaped. What the child started goes with it, also when the child itself
// has ended and only its own child still holds the pipes.
TEST(RunChild, DeadlineStopsTheChildWithItsGroupAndReapsIt) {
  const struct {
    const char* name;
    // Writes its own pid to "pid" and that of the child it starts, if any,
    // to "sub".
    std::string script;
  } cases[] = {
      {"ends on SIGTERM", "echo $$ > pid; exec sleep 60"},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > pid; exec sleep 60"},
      {"ended, its own child holds the pipes", "sleep 60 & echo $! > sub; echo $$ > pid; exit 0"},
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
    EXPECT_FALSE(run(std::move(spec), 1500ms));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid_in(dir.path(), "pid"))));
    if (fs::exists(dir / "sub")) {
      EXPECT_TRUE(testing::wait_until_stopped(pid_in(dir.path(), "sub")));
    }
  }
}

// A stop of the groups reaches every child still running, through its
// group, whether a call still awaits it or it was left to run on by itself;
// what ignores SIGTERM is killed at the end of the grace; later starts are
// refused.
TEST(ChildGroups, StopReachesEveryChildWithWhatItStartedAndRefusesLaterStarts) {
  auto groups = std::make_shared<ChildGroups>();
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

  // Left to run on: its call's task is dropped with its runtime.
  {
    runtime::Runtime rt(1);
    boost::asio::co_spawn(rt.executor(), run_child(spec_in("left", waits), far),
                          boost::asio::detached);
    pid_in(dir / "left", "sub");
  }
  EXPECT_EQ(groups->size(), 1u);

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
  EXPECT_EQ(groups->size(), 3u);

  rt.block_on(groups->finish_stop(500ms));
  for (const char* name : {"left", "awaited", "stubborn"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testing::wait_until_stopped(pid_in(dir / name, "pid")));
    EXPECT_TRUE(testing::wait_until_stopped(pid_in(dir / name, "sub")));
  }
  // The awaited calls end with what ended their children.
  const int signals[] = {SIGTERM, SIGKILL};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    ASSERT_EQ(ends[i].wait_for(10s), std::future_status::ready);
    auto exit = ends[i].get();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->term_signal, signals[i]);
  }
  for (int i = 0; i < 500 && groups->size() > 0; ++i) std::this_thread::sleep_for(10ms);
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

// True once this process has no zombie child (one that has just ended may
// not have been reaped yet), polling up to 10 seconds.
bool no_zombie_children() {
  for (int i = 0; i < 500; ++i) {
    if (zombie_children().empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "zombie children: " << ::testing::PrintToString(zombie_children());
  return false;
}

// Past its deadline a run is stopped whole: what left its group (a helper in
// a session of its own, a daemon that forked itself away and so became our
// child) goes with it, SIGKILL for what ignores SIGTERM, and each is reaped.
TEST(RunChild, DeadlineStopsWhatLeftTheGroupAndReapsIt) {
  for (bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "helpers ignore SIGTERM" : "helpers end on SIGTERM");
    auto groups = std::make_shared<ChildGroups>();
    TempDir dir;
    FakeClaude fake(dir / "tool");
    fake.reply({{"helpers", helpers_in(dir.path())},
                {"helpers_ignore_term", ignores_term},
                {"delay_ms", 120000}});
    ChildSpec spec;
    spec.program = fake.path();
    spec.groups = groups;
    spec.stop_grace = 300ms;
    EXPECT_FALSE(run(std::move(spec), 3s));
    for (int pid : helper_pids(dir.path()).all()) EXPECT_TRUE(testing::wait_until_reaped(pid));
    EXPECT_TRUE(no_zombie_children());
    EXPECT_EQ(groups->size(), 0u);
  }
}

// What a run that ended leaves behind keeps the run registered until it ends;
// a stop of the groups ends it, with everything a run still in progress has
// started, and reaps it all.
TEST(ChildGroups, StopEndsWhatRunsLeftBehindAndReapsIt) {
  auto groups = std::make_shared<ChildGroups>();
  TempDir dir;
  auto spec_for = [&](const std::string& name, nlohmann::json reply) {
    fs::create_directories(dir / name);
    FakeClaude fake(dir / name / "tool");
    reply["helpers"] = helpers_in(dir / name);
    reply["helpers_ignore_term"] = name == "stubborn";
    fake.reply(reply);
    ChildSpec spec;
    spec.program = fake.path();
    spec.groups = groups;
    return spec;
  };
  const auto far = std::chrono::steady_clock::now() + 120s;
  runtime::Runtime rt(2);

  auto ended = rt.block_on(run_child(spec_for("ended", {{"stdout", "done"}}), far));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  const Helpers left = helper_pids(dir / "ended");
  for (int pid : left.all()) EXPECT_TRUE(testing::process_running(pid));
  EXPECT_EQ(groups->size(), 1u);

  auto done = std::make_shared<std::promise<std::optional<ChildExit>>>();
  auto running = done->get_future();
  boost::asio::co_spawn(rt.executor(), run_child(spec_for("stubborn", {{"delay_ms", 120000}}), far),
                        [done](std::exception_ptr, std::optional<ChildExit> exit) {
                          done->set_value(std::move(exit));
                        });
  const Helpers stubborn = helper_pids(dir / "stubborn");
  EXPECT_EQ(groups->size(), 2u);

  rt.block_on(groups->finish_stop(500ms));
  for (const Helpers& h : {left, stubborn}) {
    for (int pid : h.all()) EXPECT_TRUE(testing::wait_until_reaped(pid));
  }
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto exit = running.get();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->term_signal, SIGTERM);
  EXPECT_TRUE(no_zombie_children());
  for (int i = 0; i < 500 && groups->size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(groups->size(), 0u);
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
