// The reaper that leads each run of an outside program (see child_groups.hpp).
//
// run_reaper is entered in a fork of this process, which may have had many
// threads: from there until the program is exec'd it makes only system calls
// (no allocation, no lock, no library state), on memory the plan was built
// in before the fork. The reaper leads a session of its own, marks itself
// child subreaper and asks for SIGTERM should the thread that forked it end;
// it then starts the program beneath it and reports on `report_fd`:
//   - kStarted (the program's pid) or kStartFailed (the errno of its exec);
//   - once the program has ended, kExited (its exit code) or kKilled (the
//     signal that ended it).
// Every orphan of the run comes back to the reaper. It reaps all of them and
// ends once none is left, with the program's own status: its exit code, or
// the same signal raised again (core dumps are off), or 127 when the program
// never started.
//
// A SIGTERM (also SIGINT or SIGHUP) asks it to stop the run: SIGTERM to its
// process group and to every child of its own, the grace, then SIGKILL to
// every child it has until it has none. Its children stay unreaped until it
// reaps them, so no pid it signals can be another's. A SIGTERM queued with a
// value (pidfd_send_signal with SI_QUEUE) gives the grace in milliseconds;
// the shortest grace asked for holds.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace ormelk::platform::reaper {

enum Report : std::int32_t { kStarted = 1, kStartFailed = 2, kExited = 3, kKilled = 4 };

// One report, written whole (it is far below PIPE_BUF).
struct Record {
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

// Everything the reaper reads; built before the fork, left untouched after.
struct Plan {
  const char* program = nullptr;         // absolute
  char* const* argv = nullptr;           // argv[0] is the program
  char* const* envp = nullptr;           // the whole environment
  const char* working_folder = nullptr;  // nullptr: ours
  int in_fd = -1;                        // the program's standard input; -1: /dev/null
  int out_fd = -1;                       // its standard output
  int err_fd = -1;                       // its standard error
  int report_fd = -1;                    // where the records go
  pid_t parent = 0;                      // the process that forks the reaper
  int grace_ms = 0;                      // between SIGTERM and SIGKILL, unless asked shorter
};

// The reaper's whole life; never returns. Only in the child of a fork.
[[noreturn]] void run_reaper(const Plan& plan) noexcept;

}  // namespace ormelk::platform::reaper
