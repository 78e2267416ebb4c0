// How long a statement waits for a lock that another process holds.
//
// Every connection retries for kBusyTimeoutMs (connection.hpp). A process
// whose writes must outlast a long write of another one (the MCP server
// beside a service that stores a very large transcript) waits longer on its
// writer. There a write that nobody waits for (the access counts of the
// answers) waits as long, but holds the writer only while it tries
// (retry_while_busy), so it holds up no answer.
#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <functional>

namespace ormelk::db {

inline constexpr std::chrono::milliseconds kLongBusyWait{30000};

// Makes statements on `connection` retry for up to kLongBusyWait, in steps of
// 20 ms, when another process holds the lock they need; each statement that
// starts waiting writes one log line. Replaces the connection's busy timeout.
void wait_long_when_busy(SQLite::Database& connection);

// While one is alive on a thread, statements that thread runs on a connection
// set up by wait_long_when_busy fail as busy at once instead of waiting.
// Connections with the ordinary busy timeout are not affected.
class NoLongBusyWait {
 public:
  NoLongBusyWait();
  ~NoLongBusyWait();
  NoLongBusyWait(const NoLongBusyWait&) = delete;
  NoLongBusyWait& operator=(const NoLongBusyWait&) = delete;
};

// Calls `attempt`, under a NoLongBusyWait, until it gives true; it gives
// false only when another process held the lock it needed. Between tries it
// sleeps 20 ms, holding nothing of its own; after kLongBusyWait, or as soon
// as `give_up` (when given) answers true after a busy try, it gives up and
// returns false. The first busy try writes the same log line as a
// statement that starts waiting. What `attempt` throws ends the retries.
bool retry_while_busy(const std::function<bool()>& attempt,
                      const std::function<bool()>& give_up = {});

}  // namespace ormelk::db
