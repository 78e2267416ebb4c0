// Runs of a stand-in tool that leave a helper behind, through the child
// registry the service uses: which reapers it chose (and how long choosing
// took), zombies, descriptors, threads and helpers left
// before the runs, after them and after the stop; the cost of a run beside
// the same stand-in spawned and waited for directly (three at a time both);
// and how long the stop took beside a baseline that stops as many plain
// children itself.
//
// Usage: bench_child_runs FAKE_CLAUDE [RUNS] [KIND]
//   KIND: "setsid" (default), "stay" or "daemon", the helper each run leaves.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/signals.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace ormelk;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// Our children: zombies and live ones.
std::pair<std::size_t, std::size_t> children() {
  std::size_t zombies = 0;
  std::size_t live = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (int pid = 0; list >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      (line[close + 2] == 'Z' ? zombies : live) += 1;
    }
  }
  return {zombies, live};
}

void report(const char* when) {
  auto [zombies, live] = children();
  std::printf("%-14s zombies %zu  live children %zu  descriptors %zu  threads %zu\n", when, zombies,
              live, entries("/proc/self/fd"), entries("/proc/self/task"));
}

std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (int pid = 0; list >> pid;) out.push_back(pid);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FAKE_CLAUDE [RUNS] [KIND]\n", argv[0]);
    return 2;
  }
  const fs::path fake = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string kind = argc > 3 ? argv[3] : "setsid";
  platform::ignore_broken_pipes();

  const fs::path dir = fs::temp_directory_path() / ("child-runs-" + std::to_string(::getpid()));
  fs::create_directories(dir / "helpers");
  fs::create_symlink(fake, dir / "claude");
  std::ofstream(dir / "claude.script")
      << R"({"replies": [{"stdout": "done\n", "helpers": {")" << kind << R"(": ")"
      << (dir / "helpers" / "pid").string() << R"("}}]})";

  const auto probe_began = Clock::now();
  auto groups = std::make_shared<platform::ChildGroups>(true);
  const double probe_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - probe_began).count();
  const char* reapers[] = {"plain",
                           "pid and mount namespaces, the program in a user namespace of its own",
                           "user, pid and mount namespaces"};
  std::printf("reapers: %s (registry built in %.2f ms)\n",
              reapers[static_cast<int>(groups->isolation())], probe_ms);
  runtime::Runtime rt(2);
  report("before");

  // Three at a time, as the AI task permits allow.
  const auto began = Clock::now();
  int failed = 0;
  for (int done = 0; done < runs; done += 3) {
    std::vector<std::future<std::optional<platform::ChildExit>>> batch;
    for (int i = done; i < std::min(runs, done + 3); ++i) {
      platform::ChildSpec spec;
      spec.program = dir / "claude";
      spec.groups = groups;
      spec.input = std::string("prompt");
      batch.push_back(boost::asio::co_spawn(
          rt.executor(),
          platform::run_child(std::move(spec), Clock::now() + std::chrono::seconds(60)),
          boost::asio::use_future));
    }
    for (auto& f : batch) {
      auto exit = f.get();
      if (!exit || !exit->success()) ++failed;
    }
  }
  const double run_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("%d runs in %.2f s, %d failed; runs registered after them: %zu\n", runs, run_seconds,
              failed, groups->size());
  report("after runs");

  const auto stop_began = Clock::now();
  boost::asio::co_spawn(rt.executor(), groups->finish_stop(platform::kChildStopGrace),
                        boost::asio::use_future)
      .get();
  const double stop_seconds = std::chrono::duration<double>(Clock::now() - stop_began).count();
  report("after stop");
  const std::vector<pid_t> left = live_children();
  std::printf("stop took %.3f s; %zu children of unknown lineage left running\n", stop_seconds,
              left.size());
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  for (int i = 0; i < 500 && !live_children().empty(); ++i) ::usleep(10000);
  groups.reset();
  report("end");

  // Baseline of a run: the stand-in (with no helper to leave) spawned and
  // waited for directly, three at a time.
  fs::create_directories(dir / "direct");
  fs::create_symlink(fake, dir / "direct" / "claude");
  std::ofstream(dir / "direct" / "claude.script") << R"({"replies": [{"stdout": "done\n"}]})";
  const std::string direct = (dir / "direct" / "claude").string();
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const auto direct_began = Clock::now();
  for (int done = 0; done < runs; done += 3) {
    std::vector<pid_t> batch;
    for (int i = done; i < std::min(runs, done + 3); ++i) {
      pid_t pid = -1;
      char* args[] = {const_cast<char*>(direct.c_str()), nullptr};
      char* env[] = {nullptr};
      if (::posix_spawn(&pid, args[0], &quiet, nullptr, args, env) == 0) batch.push_back(pid);
    }
    for (pid_t pid : batch) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  posix_spawn_file_actions_destroy(&quiet);
  const double direct_seconds = std::chrono::duration<double>(Clock::now() - direct_began).count();
  std::printf("per run: %.2f ms through the registry, %.2f ms spawned directly; ratio %.2f\n",
              1000 * run_seconds / runs, 1000 * direct_seconds / runs,
              direct_seconds > 0 ? run_seconds / direct_seconds : 0.0);

  // Baseline (with the registry gone, so that it reaps none of these): as many plain children,
  // stopped and reaped directly.
  std::vector<pid_t> plain;
  for (int i = 0; i < runs; ++i) {
    pid_t pid = -1;
    char sleep_path[] = "/bin/sleep";
    char secs[] = "600";
    char* args[] = {sleep_path, secs, nullptr};
    char* env[] = {nullptr};
    if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, args, env) == 0) plain.push_back(pid);
  }
  const auto base_began = Clock::now();
  for (pid_t pid : plain) ::kill(pid, SIGTERM);
  for (pid_t pid : plain) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  const double base_seconds = std::chrono::duration<double>(Clock::now() - base_began).count();
  std::printf("baseline: %zu plain children stopped in %.3f s; stop / baseline = %.1f\n",
              plain.size(), base_seconds, base_seconds > 0 ? stop_seconds / base_seconds : 0.0);
  fs::remove_all(dir);
  return 0;
}
