// ChildGroups: the runs of outside programs this process started, each with
// everything it started in turn, so that a time-out can stop one run whole
// and a shutdown every run.
//
// Building one makes this process the reaper of its descendants
// (PR_SET_CHILD_SUBREAPER): what a run leaves behind when the process that
// started it ends (a helper, a daemon that forked itself away) comes back to
// us rather than to init. A run is known by its leader, the child we started,
// which leads a session (and so a process group) of its own, and by the
// members found beneath it. A census walks /proc/<pid>/task/*/children from
// every live process of every run, and takes each child of ours that is no
// run's leader and not in our own process group as an orphan of some run:
// the one whose session or group it is in (or that of a process already
// known to belong to it), else the one run registered when it started. One
// that several runs could have left is a stray, stopped only at shutdown. A
// census runs when a known process ends, when a leader has been reaped, and
// throughout every stop, so nothing hides for long: what a run forks joins
// its leader's session, and whatever leaves it is found while its parent is
// known, or when its parent ends.
//
// Each known process is held by a pidfd, which signals it without the risk
// of hitting a process that took over its pid and tells when it ends. The
// leaders are reaped by whoever awaits them (run_child); everything else that
// has become our child is reaped here, by a thread of the registry that
// waits for known processes to end, so no zombie stays behind. A run stays
// registered while its leader or any of its members lives.
//
// Orphans cannot tell which registry's run they came from: a process should
// have one registry that starts children (the service's, built with its
// process context). Thread-safe; shared by the runs registered in it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace ormelk::platform {

// The grace a stopped run gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kChildStopGrace{2000};

class ChildGroups {
 public:
  ChildGroups();
  ~ChildGroups();
  ChildGroups(const ChildGroups&) = delete;
  ChildGroups& operator=(const ChildGroups&) = delete;

  // Refuses every later start (std::system_error with ECANCELED) and sends
  // SIGTERM to every process of every run, and to every stray. Calls after
  // the first do nothing.
  void begin_stop();
  // Begins the stop when it has not begun, then waits until no process of
  // any run and no stray is left (the leaders reaped by their callers, the
  // rest here), at most until `grace` after the stop began; then sends
  // SIGKILL to what is left and waits, at most `grace` again, until it has
  // gone too.
  boost::asio::awaitable<void> finish_stop(std::chrono::milliseconds grace);

  // The runs registered now.
  std::size_t size() const;

 private:
  friend class ChildRegistration;

  // A process found beneath a run (or a stray), held by its pidfd.
  struct Known {
    int pidfd = -1;
    int signaled = 0;  // the last signal sent to it, 0 for none
  };
  struct Run {
    int leader_fd = -1;  // our own pidfd of the leader, for signals
    bool leader_reaped = false;
    unsigned long long started = 0;  // the leader's start, in clock ticks since boot
    int signaled = 0;                // the last signal sent to the run
    std::map<pid_t, Known> members;
    // Session and group ids that mark a process as the run's: the leader's,
    // and those of its members other than ours.
    std::set<pid_t> lineage;
  };

  void census_locked();
  bool adopt_locked(pid_t pid, pid_t parent, pid_t leader);
  void walk_locked(pid_t root, pid_t leader);
  void signal_run_locked(pid_t leader, Run& run, int signal);
  void signal_all_locked(int signal);
  bool everything_ended_locked() const;
  void wake_reaper();
  void reaper_loop();

  mutable std::mutex mutex_;
  std::map<pid_t, Run> runs_;  // by leader
  std::map<pid_t, Known> strays_;
  std::map<pid_t, pid_t> owner_;  // every known process: its run's leader, 0 for a stray
  bool stopping_ = false;
  int stop_signal_ = 0;
  std::chrono::steady_clock::time_point stop_began_{};
  const pid_t self_;
  const pid_t own_session_;
  const pid_t own_group_;
  int wake_fd_ = -1;  // eventfd that makes the reaper look again
  bool reaper_quit_ = false;
  std::thread reaper_;
};

// The launcher's side of a registry (run_child).
class ChildRegistration {
 public:
  // Runs `spawn` (which gives the new leader's pid) and registers the run,
  // both under the lock, so that neither a census nor a stop that begins
  // meanwhile can miss it. Refused once the stop has begun.
  static pid_t start(ChildGroups& groups, const std::function<pid_t()>& spawn);
  // The leader has been reaped: what it left has become our children.
  static void leader_reaped(ChildGroups& groups, pid_t leader);
  // Sends `signal` to every process of the run found now and to its
  // leader's group; those found later get it as they are found.
  static void signal_run(ChildGroups& groups, pid_t leader, int signal);
  // True once nothing of the run lives (it is no longer registered).
  static bool run_ended(ChildGroups& groups, pid_t leader);
};

}  // namespace ormelk::platform
