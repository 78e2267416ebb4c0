// Running an outside program as a child process and collecting what it prints.
//
// The program is started directly with posix_spawn (never through a shell),
// from an absolute path, with every descriptor above 2 closed in the child
// and the signal dispositions and mask of a fresh process. Its standard input
// is either the null device or a pipe through which a given text is written
// whole and then closed; standard output and standard error are pipes read
// concurrently to their end. The end of the child is seen through a pidfd.
// Nothing blocks an I/O thread while the child runs.
//
// Each child leads a process group of its own, so that what it starts can be
// stopped with it. A child still running at its deadline is stopped: its
// group is sent SIGTERM, then SIGKILL when the child and the rest of its
// group have not ended within its grace, and the call returns only once the
// child has been reaped, so whoever bounds how many children run at once can
// count on it being gone. What it printed is dropped. A child that has ended
// while something it started still holds its output pipes is stopped the
// same way (its group). When the awaiting task is cancelled or destroyed
// instead, our ends of the pipes are closed and the child runs on by itself;
// it is reaped in the background when it ends, so it never stays a zombie.
//
// Every child is registered in a ChildGroups (by default the process's own,
// service_child_groups()) from its start until it has been reaped and its
// call has ended, so that a shutdown can reach every one still running.
//
// A child given input may close its end before reading it all; so that this
// gives EPIPE rather than ending us, the first such run ignores SIGPIPE
// process-wide when no handler of its own is installed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ormelk::platform {

// The grace a child past its deadline gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kChildStopGrace{2000};

// The process groups of the children started through it that may still be
// running. Stopping them all ends its life: later starts are refused.
// Thread-safe; shared by the runs registered in it.
class ChildGroups {
 public:
  ChildGroups() = default;
  ChildGroups(const ChildGroups&) = delete;
  ChildGroups& operator=(const ChildGroups&) = delete;

  // Refuses every later start (std::system_error with ECANCELED) and sends
  // SIGTERM to every registered group. Calls after the first do nothing.
  void begin_stop();
  // Begins the stop when it has not begun, then waits until every
  // registered group has ended, at most until `grace` after the stop began;
  // then sends SIGKILL to the groups left and returns without waiting for
  // them.
  boost::asio::awaitable<void> finish_stop(std::chrono::milliseconds grace);

  // The groups registered now.
  std::size_t size() const;

 private:
  friend class ChildRegistration;

  mutable std::mutex mutex_;
  std::set<pid_t> groups_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_began_{};
};

// The children of this service: every run whose spec names no other groups.
// Never destroyed (the background reapers may use it while the process ends).
const std::shared_ptr<ChildGroups>& service_child_groups();

struct ChildSpec {
  std::filesystem::path program;  // absolute; also the child's argv[0]
  std::vector<std::string> args;  // argv[1] onwards
  // The child's working folder; empty keeps ours.
  std::filesystem::path working_folder;
  // The child's whole environment as "NAME=value" entries.
  std::vector<std::string> environment;
  // Written whole to the child's standard input, which is then closed.
  // Absent: standard input is the null device.
  std::optional<std::string> input;
  // How long a child past its deadline has after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_grace{kChildStopGrace};
  // Where the child is registered while it runs; null: service_child_groups().
  std::shared_ptr<ChildGroups> groups;
};

// How a child ended, with everything it printed (raw bytes).
struct ChildExit {
  int exit_code = -1;   // the code it passed to exit(), or -1 when a signal ended it
  int term_signal = 0;  // the signal that ended it, else 0
  std::string out;
  std::string err;

  bool success() const { return term_signal == 0 && exit_code == 0; }
};

// Runs the child until it has ended and both output pipes are at their end,
// or until `deadline`, whichever comes first. Gives nothing when the deadline
// came first, once the child has been stopped and reaped (see above). Throws
// std::system_error with the operating system's error when the program
// cannot be started (missing program, refused argument list, no pipes), and
// with ECANCELED once its ChildGroups has begun to stop. The
// awaiting task may also be cancelled or destroyed: the child is then
// detached (see above).
boost::asio::awaitable<std::optional<ChildExit>> run_child(
    ChildSpec spec, std::chrono::steady_clock::time_point deadline);

// This process's environment without the variables named in `drop`, as
// "NAME=value" entries in their current order.
std::vector<std::string> environment_without(const std::vector<std::string_view>& drop);

}  // namespace ormelk::platform
