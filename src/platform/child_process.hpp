// Running an outside program as a child process and collecting what it prints.
//
// The program is started directly (never through a shell), from an absolute
// path, with every descriptor above 2 closed and the signal dispositions and
// mask of a fresh process. Its standard input is either the null device or a
// pipe through which a given text is written whole and then closed; standard
// output and standard error are pipes read concurrently to their end.
// Nothing blocks an I/O thread while the child runs.
//
// Each child is started beneath a reaper of its own by the ChildGroups its
// spec names (see child_groups.hpp), so that its run is everything it starts,
// whatever that does. A child still running at its deadline is stopped with
// its whole run: SIGTERM, then SIGKILL for what is still there after its
// grace; the call returns once nothing of the run is left, so whoever bounds
// how many children run at once can count on it being gone. What it printed
// is dropped. A child whose output on either stream goes past its ChildSpec's
// limit is stopped the same way (then the call throws ChildOutputTooLarge).
// What a child that ended by itself leaves behind is stopped by its reaper
// the same way at once (SIGTERM, the grace, SIGKILL), so a helper that holds
// the output pipes delays the call by at most the grace.
// When the awaiting task is cancelled or destroyed instead, our ends of the
// pipes are closed and the run is stopped the same way, without waiting for
// it; the ChildGroups reaps it.
//
// A child given input may close its end before reading it all; writes into
// its closed pipe must give EPIPE rather than end us, so the process ignores
// SIGPIPE (ignore_broken_pipes, done once at start-up).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/child_groups.hpp"

namespace ormelk::platform {

// How much a child may print on each of its two output streams.
inline constexpr std::size_t kChildOutputLimit = 16u << 20;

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
  // The most bytes kept of each output stream; past it the run is stopped.
  std::size_t output_limit = kChildOutputLimit;
  // Where the child's run is registered; required.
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

// The child printed more than its limit on one stream; it has been stopped.
class ChildOutputTooLarge : public std::runtime_error {
 public:
  explicit ChildOutputTooLarge(std::size_t limit);
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// The run could not be made (no process, pipe or descriptor could be had,
// or its ChildGroups had begun to stop): the program itself was not tried.
class ChildStartRefused : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Runs the child until it has ended and both output pipes are at their end,
// or until `deadline`, whichever comes first. Gives nothing when the deadline
// came first, once the child has been stopped (see above). Throws
// std::system_error with the operating system's error when the program
// cannot be started (missing program, refused argument list), and
// ChildStartRefused (a std::system_error) when its run could not be made (no
// pipes, no process: EAGAIN, ENOMEM, EMFILE..., or ECANCELED once its
// ChildGroups has begun to stop); std::system_error with EINVAL when the
// ChildSpec names no ChildGroups; throws ChildOutputTooLarge (see above). The
// awaiting task may also be cancelled or destroyed: the run is then stopped
// (see above).
boost::asio::awaitable<std::optional<ChildExit>> run_child(
    ChildSpec spec, std::chrono::steady_clock::time_point deadline);

// This process's environment without the variables named in `drop`, as
// "NAME=value" entries in their current order.
std::vector<std::string> environment_without(const std::vector<std::string_view>& drop);

}  // namespace ormelk::platform
