/*
 * Finds and follows processes by more than their bare pid. outer_pid scans /proc for a process
 * whose innermost pid and working directory both match, and gives the pid by which this process
 * knows it. That pid can then be held as a pidfd, which stays tied to the one process for polling
 * and signals even if the number is used again. The spawning helper is separate and leaves the
 * wait to its caller.
 */
#include "support/run_pids.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace ormelk::testing {

namespace fs = std::filesystem;

namespace {

// The pids of /proc/PID/status's "NSpid:" line, ours first.
std::vector<int> namespace_pids(const fs::path& proc) {
  // If the process has gone, the file does not open, the loop does not run and the result is
  // empty.
  std::ifstream status(proc / "status");
  std::vector<int> out;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    // "NSpid: 4321 7" gives {4321, 7}: 4321 here, 7 in the namespace inside.
    std::istringstream fields(line.substr(6));
    for (int pid = 0; fields >> pid;) out.push_back(pid);
  }
  return out;
}

}  // namespace

int outer_pid(int inner, const fs::path& cwd) {
  std::error_code ec;
  // The kernel's cwd link holds a resolved path, so `cwd` must be resolved too before they can be
  // compared.
  const fs::path want = fs::canonical(cwd, ec);
  if (ec) return kNoPid;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<int> pids = namespace_pids(it->path());
    // With {4321, 7} an `inner` of 7 matches and 4321 is returned. Several namespaces may each
    // have a pid 7, so the working directory decides between them.
    if (pids.empty() || pids.back() != inner) continue;
    std::error_code link_ec;
    // A link that cannot be read gives an empty path, which does not match, and the scan goes on.
    if (fs::read_symlink(it->path() / "cwd", link_ec) == want) return pids.front();
  }
  return kNoPid;
}

HeldProcess::HeldProcess(int pid)
    : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
  EXPECT_GE(fd_, 0) << "process " << pid << " is gone already";
}

HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldProcess::ended() const {
  // A pidfd becomes readable when its process ends, and the zero time-out makes this a probe that
  // does not block. Without a descriptor the answer is false.
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, 0) == 1;
}

bool HeldProcess::wait_ended() const {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, 30000) == 1;
}

void HeldProcess::kill() const {
  ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  // The signal is only sent above; the wait makes sure the process has ended before the caller
  // goes on.
  EXPECT_TRUE(wait_ended()) << pid_;
}

}  // namespace ormelk::testing

namespace ormelk::testing {

int spawn_with_output(std::vector<std::string> argv, const std::filesystem::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptor 2 is copied from 1 after the open, so both share one file offset and do not
  // overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace ormelk::testing
