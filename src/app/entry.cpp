/*
 * Runs the process from its first instruction in main_entry to its exit status. Process-wide
 * settings (terminate handler, descriptors, signals, allocator, SQLite) come first, before the
 * runtime is built. The asynchronous main then runs to its end on that runtime, and its outcome
 * becomes either an error report with status 1 or the status it carries.
 */
#include "app/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "base/error.hpp"
#include "db/connection.hpp"
#include "platform/allocator.hpp"
#include "platform/signals.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::app {
namespace {

constexpr int kFaultStatus = 101;

// Rethrowing the current exception is the way to reach its text, which is copied so that it
// outlives the handler. _Exit runs no destructors or atexit handlers.
[[noreturn]] void on_terminate() {
  const char* what = "unknown fault";
  std::string text;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
      what = text.c_str();
    } catch (...) {
    }
  }
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::_Exit(kFaultStatus);
}

// Descriptors 0-2 must exist: a closed one would be reused by the next open
// (the database, a socket) and then written to as if it were stdout.
void ensure_standard_descriptors() {
  // Going upwards matters, because open returns the lowest free number: with 0 and 1 closed, the
  // first open yields 0 and the second 1. Such a descriptor is already in place and must stay
  // open.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

}  // namespace

int main_entry(int argc, char** argv) {
  std::set_terminate(on_terminate);
  ensure_standard_descriptors();
  platform::ignore_broken_pipes();
  platform::restore_child_signal();
  platform::configure_allocator();
  db::configure_sqlite_library();

  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return kFaultStatus;
  }

  std::vector<std::string> args(argv, argv + argc);
  RunOutcome outcome;
  try {
    outcome = rt->block_on(run_async_main(std::move(args)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    std::fflush(stderr);
    return kFaultStatus;
  }
  // The runtime is torn down before the report is written; outcome holds its own values and
  // survives it.
  rt.reset();

  if (outcome.error) {
    std::string report = base::format_error_report(*outcome.error);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return outcome.exit_status;
}

}  // namespace ormelk::app
