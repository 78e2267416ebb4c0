// The reaper that leads each run of an outside program (see child_groups.hpp).
//
// run_reaper is entered in a fork of this process, which may have had many
// threads: from there until the program is exec'd it makes only system calls
// (no allocation, no lock, no library state), on memory the plan was built
// in before the fork. The reaper leads a session of its own, marks itself
// child subreaper and asks for SIGTERM should the thread that forked it end;
// it then starts the program beneath it and reports on `report_fd`:
//   - kStarted (the program's pid), or why it never ran: kStartFailed (the
//     errno of its exec or of the change to its working folder),
//     kSetUpFailed (the errno of the namespaces' set-up: the run may be made
//     again with a plain reaper) or kNotMade (the errno of what the reaper
//     needed to make the program's process: a pipe, the fork);
//   - once the program has ended, kExited (its exit code) or kKilled (the
//     signal that ended it).
// Every orphan of the run comes back to the reaper. It reaps all of them and
// ends once none is left, with the program's own status: its exit code, or
// the same signal raised again (core dumps are off; an isolated reaper
// exits with 128 + the signal instead), or 127 when the program never
// started.
//
// An isolated reaper (the clone that made it gave it a pid namespace and a
// mount namespace of its own, and a user namespace when `uid_map` is set) is
// process 1 of its run: it first maps the ids (`uid_map`, `gid_map`, each
// the caller's own id onto itself) and mounts a fresh /proc over the old one
// (its mounts stay slaves of ours, so nothing it mounts is seen outside).
// The kernel then drops every signal a process of the run sends it that it
// has no handler for (SIGSTOP and SIGKILL included), nothing of the run can
// leave the namespace, and when the reaper ends the kernel kills whatever of
// the run is left. A reaper made without a user namespace (its maker may make
// the namespaces itself: it holds the capabilities that would lift all of
// this) starts the program in a user namespace and a mount namespace of its
// own instead, whose ids it maps (`inner_uid_map`, `inner_gid_map`: every id
// of ours onto itself, so ids, files and access stay what they are) before
// the program runs: the program then holds no capability over the reaper,
// its namespaces or the system's, and every mount it was given, the fresh
// /proc included, is locked in place. A reaper that cannot set this up
// reports kSetUpFailed.
//
// A SIGTERM (also SIGINT or SIGHUP) asks it to stop the run: SIGTERM and
// SIGCONT to every process of the run (isolated: the whole namespace;
// otherwise its process group and every child of its own), the grace, then
// SIGKILL to them until none is left (isolated: the whole namespace at once;
// otherwise every process beneath it, each sent SIGKILL before its children
// are looked up, so none of them can fork past it, again on every change
// until none is left). Its children stay unreaped until it
// reaps them, so no pid it signals can be another's. The plan's
// `stop_signal` (real-time, so none is lost) asks the same; that or a
// SIGTERM queued with a value (pidfd_send_signal with SI_QUEUE) gives the
// grace in milliseconds; the shortest grace asked for holds. Once the program has ended by itself,
// the reaper stops what it left the same way, with the plan's grace.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace ormelk::platform::reaper {

enum Report : std::int32_t {
  kStarted = 1,
  kStartFailed = 2,
  kExited = 3,
  kKilled = 4,
  kSetUpFailed = 5,
  kNotMade = 6,
};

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
  int parent_fd = -1;                    // a pidfd of that process, or -1
  int grace_ms = 0;                      // between SIGTERM and SIGKILL, unless asked shorter
  int stop_signal = 0;                   // also asks for the stop (see above), or 0
  bool isolated = false;                 // made in namespaces of its own (see above)
  const char* uid_map = nullptr;         // "ID ID 1\n" when in a user namespace of its own
  const char* gid_map = nullptr;
  const char* inner_uid_map = nullptr;  // the program's user namespace (see above), or nullptr
  const char* inner_gid_map = nullptr;
  bool probe = false;  // only set the namespaces up (the program's too), then end: 0, or the errno
};

// The reaper's whole life; never returns. Only in the child of a fork.
[[noreturn]] void run_reaper(const Plan& plan) noexcept;

}  // namespace ormelk::platform::reaper
