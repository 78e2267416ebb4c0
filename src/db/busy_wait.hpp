// How long a statement waits for a lock that another process holds.
//
// Every connection retries for kBusyTimeoutMs (connection.hpp). A process
// whose writes must outlast a long write of another one (the MCP server
// beside a service that stores a very large transcript) waits longer on its
// writer; a best-effort write (the access record of a search) never waits
// there, so it cannot hold up an answer.
#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>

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

}  // namespace ormelk::db
