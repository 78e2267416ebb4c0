// One SQLite connection behind a lock, and the helpers that turn SQLite
// failures into ServiceError.
//
// A SharedConnection is shared by reference counting; whoever holds its
// ConnectionGuard has the connection to itself. The lock is not re-entrant:
// code that holds a guard must never lock the same connection again.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "runtime/semaphore.hpp"

namespace ormelk::db {

// Busy timeout of every connection: a statement that meets a lock held by
// the other connection retries this long before failing as busy.
inline constexpr int kBusyTimeoutMs = 5000;

// Jobs of one connection on the blocking pool at a time: one holds the lock
// while the next waits for it on its thread, so the lock passes on at once;
// every further job waits as a suspended task, not as a blocked thread (with
// a writer and four readers, an import and a burst of reads need ten pool
// threads at most). A job may thus run before at most this many minus one
// that asked earlier.
inline constexpr std::size_t kPooledJobsPerConnection = 2;

class SharedConnection;
class SearchLimitScope;  // db/search_limit.hpp

// The statements of one connection, prepared once and kept for reuse. Keyed
// by the address of their constant text. Used only by the holder of the
// connection's lock, so it needs no lock of its own.
class StatementCache {
 public:
  // The kept statement for `sql`, prepared on first use; nullptr when it is
  // already lent out (a nested use of the same text).
  SQLite::Statement* take(SQLite::Database& connection, const char* sql);
  // Resets the statement for `sql` and clears its bindings for the next use.
  void give_back(const char* sql) noexcept;

 private:
  struct Entry {
    std::unique_ptr<SQLite::Statement> statement;
    bool lent = false;
  };
  std::unordered_map<const char*, Entry> entries_;
};

// An open SQLite connection with the statements kept for it. The cache is a
// member, so it lives exactly as long as the connection and is destroyed
// before the connection closes.
class Connection : public SQLite::Database {
 public:
  explicit Connection(SQLite::Database connection) : SQLite::Database(std::move(connection)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  StatementCache& statements() { return statements_; }

  // The limits of the search that holds this connection, if any
  // (SearchLimitScope sets and clears them).
  SearchLimitScope* search_limits() const { return search_limits_; }
  void set_search_limits(SearchLimitScope* scope) { search_limits_ = scope; }

 private:
  StatementCache statements_;
  SearchLimitScope* search_limits_ = nullptr;
};

// A statement for the duration of one use: the connection's kept statement,
// or one prepared for this use alone when the kept one is already lent out.
// Destruction resets it, so no kept statement holds a read snapshot open
// between uses.
class StatementLease {
 public:
  StatementLease(Connection& connection, const char* sql);
  ~StatementLease();
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;

  SQLite::Statement& operator*() const { return *statement_; }
  SQLite::Statement* operator->() const { return statement_; }

 private:
  StatementCache* cache_ = nullptr;
  const char* sql_;
  std::optional<SQLite::Statement> own_;
  SQLite::Statement* statement_ = nullptr;
};

// Exclusive use of a SharedConnection until destruction. Releasing the guard
// rolls back a transaction the holder left open (after a throw, say), so the
// connection is always handed on in autocommit mode.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(SharedConnection& shared);
  ConnectionGuard(SharedConnection& shared, std::try_to_lock_t);
  ConnectionGuard(SharedConnection& shared, std::chrono::steady_clock::time_point until);
  ~ConnectionGuard();
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  Connection& connection() const { return *connection_; }
  Connection* operator->() const { return connection_; }
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::timed_mutex> lock_;
  Connection* connection_;
};

class SharedConnection {
 public:
  explicit SharedConnection(SQLite::Database connection);
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // Waits in the calling thread until the connection is free. Only for
  // blocking threads, never for an I/O thread. On a connection that guards
  // its file, throws file_lost_error() once the file is gone.
  ConnectionGuard lock();
  // The connection when it is free at this moment, else nothing; never
  // waits. Not for a thread that holds it already.
  std::optional<ConnectionGuard> try_lock();
  // The connection once it is free, waiting no later than `until`; nothing
  // when it is still taken then. Not for a thread that holds it already.
  std::optional<ConnectionGuard> try_lock_until(std::chrono::steady_clock::time_point until);

  // The queue in front of the connection for asynchronous callers: permits
  // handed out in arrival order, one per job on the blocking pool. Callers
  // beyond them wait as suspended tasks, not as threads. Each job still
  // takes lock(), since blocking code may use the connection without the
  // queue.
  const runtime::AsyncSemaphore& queue() const { return queue_; }

  // From now on every lock checks that the database file and its
  // write-ahead log are still the ones this connection opened; the writer
  // guards them, so that no write goes to a file that was removed or
  // replaced (and would be lost at the next start).
  // Call before the connection is shared.
  void guard_file();
  // Throws file_lost_error() when this connection guards its file and the
  // file, or its write-ahead log, was removed or replaced since it was
  // opened; the first time, logs an ERROR. Once lost, the file stays lost
  // until the process restarts. The caller holds `guard`.
  void check_file(const ConnectionGuard& guard);

 private:
  friend class ConnectionGuard;
  ConnectionGuard checked(ConnectionGuard guard);

  // The write-ahead log's identity as first seen; SQLite keeps the same file
  // while any connection is open, so another one at its path is not ours.
  struct FileId {
    unsigned long long device = 0;
    unsigned long long inode = 0;
  };
  bool log_has_moved(const std::string& path);

  bool guards_file_ = false;
  std::optional<FileId> log_id_;
  std::atomic<bool> file_lost_{false};
  std::timed_mutex mutex_;
  Connection connection_;
  runtime::AsyncSemaphore queue_{kPooledJobsPerConnection};
};

// Sets up the SQLite library for this process before any connection opens:
// its memory statistics are off, since counting them takes one mutex shared
// by every connection on each allocation and nothing reads them. Call once,
// first thing, while no other thread uses SQLite; later calls change nothing.
void configure_sqlite_library();

// Opens `path` read-write (created when missing), URI names allowed, in
// SQLite's multi-thread mode, with extended result codes and the busy
// timeout. The caller passes an absolute path. Throws ServiceError
// (Database).
SQLite::Database open_connection(const std::filesystem::path& path);

// The ServiceError (Database) of a write refused because the database file
// was removed or replaced while the service ran.
base::ServiceError file_lost_error(const std::string& path);

// True when the file `connection` opened as its main database no longer
// stands at its path (removed, or replaced by another file).
bool file_has_moved(sqlite3* connection);

// The ServiceError (Database) for a failure reported by SQLiteCpp; the text
// is SQLite's own message.
base::ServiceError database_error(const SQLite::Exception& error);
// The ServiceError (Database) for result code `rc` on `handle`.
base::ServiceError database_error(sqlite3* handle, int rc);

// Runs `body`, turning SQLiteCpp's failures into database_error; every other
// exception passes unchanged.
template <class F>
auto sqlite_guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const SQLite::Exception& error) {
    throw database_error(error);
  }
}

// Throws ServiceError (Database) "{step}: {text}" for a failure met in one
// step of a query, keeping SQLite's result code; `error` is a ServiceError
// (its detail() is the text), a SQLite::Exception or any other exception.
[[noreturn]] void fail_step(std::string_view step, const std::exception& error);

// True while `connection` has a transaction open.
bool in_transaction(const SQLite::Database& connection);
// Rolls back an open transaction; does nothing in autocommit mode. Never
// throws.
void rollback_open_transaction(SQLite::Database& connection) noexcept;

// The primary SQLite result code of a failure (SQLiteCpp's, or a Database
// ServiceError's), or -1 when it has none.
int primary_sqlite_code(const std::exception& error) noexcept;

}  // namespace ormelk::db
