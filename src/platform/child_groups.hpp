// ChildGroups: the owner of the runs of outside programs this process starts.
//
// Contract:
//   - Each run is led by a reaper of ours (child_reaper.hpp): a fork of this
//     process, made by the registry's own thread, that is child subreaper of
//     its run and starts the program beneath it. Whatever the program's
//     descendants do, they stay beneath the reaper, so a run is exactly the
//     reaper's subtree.
//   - Where the kernel allows it (isolation() below), the reaper is process 1
//     of a pid namespace of its own, with a fresh /proc in a mount namespace
//     of its own, and the run is in a user namespace of its own: the
//     reaper's, which maps our uid and gid onto themselves, or, when we may
//     make the namespaces ourselves (we hold the capabilities that would
//     lift all of them), one the program starts in, which maps every id we
//     have onto itself. Nothing of the run can then leave it, stop, kill or
//     trace its reaper, lift its /proc, enter other namespaces, or see or
//     signal any other process; when the reaper ends, the kernel ends what
//     is left of the run. Network, files, environment, ids and working
//     folder are the caller's. Elsewhere, and for a run whose namespaces
//     cannot be set up when it starts, the reaper is a plain fork (see the
//     README). The registry logs once what runs get (and why, for plain
//     reapers) and each run that falls back to a plain reaper (the first
//     kFallbackWarnings of them).
//   - A run is stopped through the reaper's pidfd (held by its ChildRun): the
//     reaper stops its whole run (SIGTERM, the grace, SIGKILL) and ends.
//     Each stop also sends SIGCONT, so a reaper something stopped wakes up.
//     Nothing else is ever signalled, and no pid is ever looked up, so pid
//     reuse cannot redirect a stop. Once the program has ended by itself,
//     its reaper stops what it left behind the same way.
//   - This process reaps its reapers and nothing else (it adopts nothing). In
//     the service (`reap_inherited`) it also reaps, never signals, the
//     children it had before the registry was built, and, when it is process
//     1 (a container without an init), every child that comes to it.
//   - No wait is unbounded: a reaper that cannot be reaped (a traced zombie)
//     is looked at again once a second, never spun on.
//   - When the registry (or this process) goes away, every reaper sees its
//     parent thread end and stops its run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ormelk::platform {

// The grace a stopped run gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kChildStopGrace{2000};

// How many runs that fall back to a plain reaper a registry logs.
inline constexpr int kFallbackWarnings = 10;

// What a run starts. The descriptors (the program's ends of its pipes) are
// the registry's once given to start(), which closes them in every case.
struct ChildSpawn {
  std::string program;                   // absolute
  std::vector<std::string> argv;         // argv[0] included
  std::vector<std::string> environment;  // "NAME=value" entries
  std::string working_folder;            // empty: ours
  int in_fd = -1;                        // -1: the null device
  int out_fd = -1;
  int err_fd = -1;
  std::chrono::milliseconds stop_grace{kChildStopGrace};
};

// One run as its starter sees it. Thread-safe; shared by its starter and the
// registry, which holds it until nothing of the run is left.
class ChildRun {
 public:
  enum class Phase {
    starting,  // the reaper is being made
    running,   // the program runs (or `start_error` says it never did)
    exited,    // the program has ended: its status below
    ended,     // nothing of the run is left; the reaper is reaped
  };
  struct State {
    Phase phase = Phase::starting;
    int start_error = 0;  // the errno that kept the program from starting, else 0
    // start_error came from making the run (processes, descriptors, a stop
    // that had begun), not from the program's own start.
    bool run_refused = false;
    int exit_code = -1;   // the code it passed to exit(), or -1
    int term_signal = 0;  // the signal that ended it, else 0
  };

  ChildRun(int notify_fd, std::chrono::milliseconds grace);
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // An eventfd (non-blocking) that becomes readable whenever state() has
  // changed; whoever waits on it drains it.
  int notify_fd() const { return notify_fd_; }
  State state() const;

  // Asks the reaper to stop the run with `grace` between SIGTERM and SIGKILL
  // (the shortest grace asked for holds). Before the reaper exists the ask
  // waits for it; once the run has ended it does nothing.
  void stop(std::chrono::milliseconds grace);
  // SIGKILL to the reaper itself: a last resort when it does not end, which
  // leaves what it has not stopped yet to the system.
  void kill_reaper();

 private:
  friend class ChildGroups;
  void send_stop(std::chrono::milliseconds grace);  // mutex_ held
  void update(const State& state);

  const int notify_fd_;
  const std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;  // guards what follows
  State state_;
  int pidfd_ = -1;    // the reaper's, from its birth until the run is destroyed
  int stop_ms_ = -1;  // a stop asked for before the reaper existed
  bool stopped_ = false;
};

class ChildGroups {
 public:
  // What leads each run (see above); runs whose namespaces the kernel
  // refuses at their start get a plain reaper all the same.
  enum class Isolation {
    none,            // plain reapers
    pid_namespace,   // pid and mount namespaces of their own, the program in
                     // a user namespace of its own (every id onto itself)
    user_namespace,  // pid and mount namespaces within a user namespace of
                     // their own (our uid and gid onto themselves)
  };

  // Tries the namespaces once (a short-lived probe child) unless the
  // environment has ORMELK_TEST_CHILD_FALLBACK set, which forces plain
  // reapers. Throws std::system_error when its thread or descriptors
  // cannot be had.
  explicit ChildGroups(bool reap_inherited = false);
  // Every run still there is stopped at once (SIGTERM, then SIGKILL), all
  // are waited for together at most kChildStopGrace, the reapers left are
  // killed and waited for at most as long again; what is still not reaped
  // then is left to the system.
  ~ChildGroups();
  ChildGroups(const ChildGroups&) = delete;
  ChildGroups& operator=(const ChildGroups&) = delete;

  // Registers a run and hands it to the registry's thread, which starts its
  // reaper; state() leaves `starting` once the program runs or could not
  // start. Throws std::system_error with ECANCELED once the stop has begun,
  // or std::bad_alloc; nothing is started then.
  std::shared_ptr<ChildRun> start(ChildSpawn spawn);

  // Refuses every later start and stops every run with `grace`.
  void begin_stop(std::chrono::milliseconds grace = kChildStopGrace);
  // Stops every run with `grace` (beginning the stop when it has not begun),
  // then waits until nothing of any run is left: at most twice `grace` after
  // the stop began (the grace, then the SIGKILLs), then SIGKILL to the
  // reapers left and at most `grace` more. Never blocks the calling thread.
  boost::asio::awaitable<void> finish_stop(std::chrono::milliseconds grace);

  // The runs registered now.
  std::size_t size() const { return runs_registered_.load(); }
  Isolation isolation() const { return isolation_; }

 private:
  struct Launch;
  struct Keeper;

  void wake();
  void keeper_loop();

  void choose_isolation();
  void log_isolation(const std::string& refused) const;
  void warn_fallback(const std::string& program, int err);

  int wake_fd_ = -1;  // eventfd: launches, quit
  int idle_fd_ = -1;  // eventfd: written whenever the number of runs fell
  int self_fd_ = -1;  // a pidfd of this process, which reapers watch
  Isolation isolation_ = Isolation::none;
  std::string uid_map_;  // "UID UID 1\n" for a user namespace, "GID GID 1\n"
  std::string gid_map_;
  std::string inner_uid_map_;  // every id of ours onto itself, for the program's
  std::string inner_gid_map_;
  int fallbacks_logged_ = 0;  // touched by the keeper thread only
  bool adopt_all_ = false;    // process 1: every child that comes to us is reaped
  std::atomic<std::size_t> runs_registered_{0};

  std::mutex mutex_;                           // guards what follows
  std::list<std::shared_ptr<ChildRun>> runs_;  // every run not ended
  std::vector<Launch> launches_;               // runs whose reaper is to be made
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_began_{};
  bool quit_ = false;

  std::unique_ptr<Keeper> keeper_state_;  // touched by the keeper thread only
  std::thread keeper_;
};

}  // namespace ormelk::platform
