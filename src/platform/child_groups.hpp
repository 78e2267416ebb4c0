// ChildGroups: the owner of the runs of outside programs this process starts.
//
// Contract:
//   - Each run is led by a reaper of ours (child_reaper.hpp): a fork of this
//     process, made by the registry's own thread, that is child subreaper of
//     its run and starts the program beneath it. Whatever the program's
//     descendants do, they stay beneath the reaper, so a run is exactly the
//     reaper's subtree.
//   - A run is stopped through the reaper's pidfd (held by its ChildRun): the
//     reaper stops its whole subtree (SIGTERM, the grace, SIGKILL) and ends.
//     Nothing else is ever signalled, and no pid is ever looked up, so pid
//     reuse cannot redirect a stop.
//   - This process reaps its reapers and nothing else (it adopts nothing). In
//     the service (`reap_inherited`) it also reaps, never signals, the
//     children it had before the registry was built.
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
  // Throws std::system_error when its thread or descriptors cannot be had.
  explicit ChildGroups(bool reap_inherited = false);
  // Every run still there is stopped by its reaper; none is waited for.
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

 private:
  struct Launch;
  struct Keeper;

  void wake();
  void keeper_loop();

  int wake_fd_ = -1;  // eventfd: launches, quit
  int idle_fd_ = -1;  // eventfd: written whenever the number of runs fell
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
