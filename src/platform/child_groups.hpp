// ChildGroups: the one owner of the runs of outside programs this process
// starts. It spawns each run's leader, records what the run starts in turn,
// reaps every child of ours, and signals a run whole at a time-out or every
// run at a shutdown.
//
// Building it makes this process the reaper of its descendants
// (PR_SET_CHILD_SUBREAPER): what a run leaves behind when the process that
// started it ends comes back to us rather than to init. A run is its leader,
// the child we spawned, which leads a session (and so a process group) of
// its own, and the members found beneath it. Every member is held by a
// pidfd, taken while its lineage is certain:
//   - the leader right after the spawn (our child, which only we reap);
//   - a child of a live member, confirmed to be that member's child after
//     its pidfd was opened;
//   - a child of ours whose session or group is that of the leader (which
//     stays unreaped, so its id cannot be taken by another process, until
//     nothing of the run is left) or of a member that still holds its id.
// A child of ours of any other lineage (one inherited from whoever started
// this process, one re-parented to us from elsewhere, a helper that left its
// run's session and whose parent ended before it was seen) is reaped when it
// ends and never signalled. Signals go through pidfds, and to the leader's
// group only while the leader is unreaped, so pid reuse can never redirect
// them.
//
// One thread does all of this: it holds a pidfd of every child of ours and
// member, sleeps until one ends or a caller asks (start, signal, stop), then
// takes a census of the children of every live member and of ours not seen
// before (an orphan of an untracked parent is found at the next census).
// Callers never block on it: they queue a request and wait on an eventfd
// that the thread writes when their run changes.
//
// A process has at most one registry (building a second one throws): it
// reaps every child of ours that it does not know to be someone else's.
// With `sole_starter` it takes every child of ours for an orphan or its own;
// without, a child in our own process group is left to whoever started it
// (tests start processes of their own beside it).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ormelk::platform {

// The grace a stopped run gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kChildStopGrace{2000};

// What posix_spawn needs to start a leader.
struct ChildSpawn {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const posix_spawn_file_actions_t* actions = nullptr;
  const posix_spawnattr_t* attr = nullptr;  // must ask for POSIX_SPAWN_SETSID
};

// One run as its starter sees it. Thread-safe.
class ChildRun {
 public:
  struct State {
    bool exited = false;  // the leader has ended (its status below)
    int exit_code = -1;   // the code it passed to exit(), or -1
    int term_signal = 0;  // the signal that ended it, else 0
    bool ended = false;   // nothing of the run is left; the leader is reaped
  };

  ChildRun(pid_t leader, int notify_fd) : leader_(leader), notify_fd_(notify_fd) {}
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  pid_t leader() const { return leader_; }
  // An eventfd (non-blocking) that becomes readable whenever state() has
  // changed; whoever waits on it drains it.
  int notify_fd() const { return notify_fd_; }
  State state() const;

 private:
  friend class ChildGroups;
  void update(const State& state);

  const pid_t leader_;
  const int notify_fd_;
  mutable std::mutex mutex_;
  State state_;
};

class ChildGroups {
 public:
  // Throws std::system_error when another registry lives in this process or
  // its thread or descriptors cannot be had.
  explicit ChildGroups(bool sole_starter = false);
  ~ChildGroups();
  ChildGroups(const ChildGroups&) = delete;
  ChildGroups& operator=(const ChildGroups&) = delete;

  // Spawns a leader (on the calling thread) and registers its run. Throws
  // std::system_error with posix_spawn's error, or ECANCELED once the stop
  // has begun.
  std::shared_ptr<ChildRun> start(const ChildSpawn& spawn);
  // Sends `signal` to every process of the run found now and to its
  // leader's group; those found later get it as they are found. Returns at
  // once; the registry's thread does it.
  void signal(const ChildRun& run, int signal);

  // Refuses every later start (std::system_error with ECANCELED) and sends
  // SIGTERM to every process of every run. Calls after the first do nothing.
  void begin_stop();
  // Begins the stop when it has not begun, then waits until nothing of any
  // run is left, at most until `grace` after the stop began; then sends
  // SIGKILL to what is left and waits, at most `grace` again, until it has
  // gone too. Never blocks the calling thread.
  boost::asio::awaitable<void> finish_stop(std::chrono::milliseconds grace);

  // The runs registered now.
  std::size_t size() const { return runs_registered_.load(); }

 private:
  struct Request;
  struct Reaper;

  void post(Request request);
  void wake();
  void reaper_loop();

  const bool sole_starter_;
  int wake_fd_ = -1;  // eventfd: requests
  int idle_fd_ = -1;  // eventfd: written whenever the number of runs changed
  std::atomic<std::size_t> runs_registered_{0};

  std::mutex mutex_;  // guards what follows
  std::vector<Request> requests_;
  int spawning_ = 0;  // leaders spawned but not yet registered
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_began_{};
  bool quit_ = false;

  std::unique_ptr<Reaper> reaper_state_;  // touched by the reaper thread only
  std::thread reaper_;
};

}  // namespace ormelk::platform
