/*
 * Outwaits another process's lock in two ways: inside SQLite through a busy handler, or outside it
 * by repeating a whole attempt. A per-thread counter turns the handler off during such an attempt,
 * so the two waits do not add up.
 */
#include "db/busy_wait.hpp"

#include <sqlite3.h>

#include <thread>

#include "base/log.hpp"

namespace ormelk::db {
namespace {

constexpr std::chrono::milliseconds kStep{20};

// A depth and not a flag, so that an inner guard's end does not lift the outer one.
thread_local int no_long_wait_depth = 0;

void log_waiting() {
  base::log_info("ormelk::db", "Database is locked by another process; waiting up to {} s for it",
                 kLongBusyWait.count() / 1000);
}

// SQLite's busy handler: `count` is how often this statement has been told
// busy so far; nonzero means try again.
int wait_long(void*, int count) {
  if (no_long_wait_depth > 0) return 0;
  if (count == 0) log_waiting();
  // With 20 ms steps this gives up at count 1500, after 30 s of sleeping.
  if (kStep * count >= kLongBusyWait) return 0;
  std::this_thread::sleep_for(kStep);
  return 1;
}

}  // namespace

void wait_long_when_busy(SQLite::Database& connection) {
  sqlite3_busy_handler(connection.getHandle(), wait_long, nullptr);
}

NoLongBusyWait::NoLongBusyWait() { ++no_long_wait_depth; }

NoLongBusyWait::~NoLongBusyWait() { --no_long_wait_depth; }

bool retry_while_busy(const std::function<bool()>& attempt, const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + kLongBusyWait;
  for (bool first = true;; first = false) {
    {
      const NoLongBusyWait no_long_wait;
      if (attempt()) return true;
    }
    if (give_up && give_up()) return false;
    if (first) log_waiting();
    // Stops early when one more sleep would pass the deadline.
    if (std::chrono::steady_clock::now() + kStep > deadline) return false;
    std::this_thread::sleep_for(kStep);
  }
}

}  // namespace ormelk::db
