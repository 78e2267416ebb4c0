// Pids of the processes of a run as this process sees them. A run may have a
// pid namespace of its own, where the pids its processes write ($$, $!) are
// not ours.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ormelk::testing {

// No process has this pid: what outer_pid gives for a process that is gone.
inline constexpr int kNoPid = 0x7fffffff;

// Our pid of the process that runs in `cwd` and has `inner` as its own pid
// (in the innermost pid namespace it is in), or kNoPid when none runs now.
int outer_pid(int inner, const std::filesystem::path& cwd);

}  // namespace ormelk::testing

namespace ormelk::testing {

// A pidfd of a process that runs now: it tells when that process has ended,
// however its pid is used afterwards.
class HeldProcess {
 public:
  explicit HeldProcess(int pid);
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  int pid() const { return pid_; }
  bool ended() const;
  // Waits (on the pidfd) until it has ended, at most 30 seconds.
  bool wait_ended() const;
  // SIGKILL, then waits until it has ended.
  void kill() const;

 private:
  int pid_;
  int fd_;
};

}  // namespace ormelk::testing

namespace ormelk::testing {

// Starts `argv` (argv[0] an absolute path) with standard input from
// /dev/null and both outputs into the file `out`; its pid, or -1 when it
// could not start. The caller waits for it.
int spawn_with_output(std::vector<std::string> argv, const std::filesystem::path& out);

}  // namespace ormelk::testing
