/*
 * Hands out exclusive use of one SQLite connection, lends its prepared statements and turns SQLite
 * failures into ServiceError. A caller gets a ConnectionGuard from lock() or a try variant, and
 * checked() tests the file before the guard reaches the caller. While holding the guard, the
 * caller borrows statements through StatementLease, so leases must end before the guard does. The
 * guard's destructor then rolls back what was left open, and only afterwards does its mutex member
 * unlock.
 */
#include "db/connection.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "db/fts_tokenizer.hpp"

namespace ormelk::db {

SQLite::Statement* StatementCache::take(SQLite::Database& connection, const char* sql) {
  // Creates an empty entry on first use. If preparing the statement throws, the entry stays empty
  // and not lent, so the next call tries again.
  Entry& entry = entries_[sql];
  if (entry.lent) return nullptr;
  if (!entry.statement) entry.statement = std::make_unique<SQLite::Statement>(connection, sql);
  entry.lent = true;
  return entry.statement.get();
}

void StatementCache::give_back(const char* sql) noexcept {
  auto found = entries_.find(sql);
  if (found == entries_.end()) return;
  SQLite::Statement& statement = *found->second.statement;
  // tryReset returns an error code instead of throwing. Resetting after a failed step reports that
  // step's error again, which must not escape this noexcept function.
  statement.tryReset();
  try {
    statement.clearBindings();
  } catch (const SQLite::Exception&) {
    // sqlite3_clear_bindings cannot fail on a prepared statement.
  }
  found->second.lent = false;
}

StatementLease::StatementLease(Connection& connection, const char* sql)
    : cache_(&connection.statements()), sql_(sql) {
  statement_ = cache_->take(connection, sql);
  if (statement_ == nullptr) {
    // A null cache_ tells the destructor to give nothing back. Otherwise this nested lease would
    // reset the kept statement while the outer lease is still stepping through it.
    cache_ = nullptr;
    statement_ = &own_.emplace(connection, sql);
  }
}

StatementLease::~StatementLease() {
  if (cache_ != nullptr) cache_->give_back(sql_);
}

SharedConnection::SharedConnection(SQLite::Database connection)
    : connection_(std::move(connection)) {}

ConnectionGuard::ConnectionGuard(SharedConnection& shared)
    : lock_(shared.mutex_), connection_(&shared.connection_) {}

// connection_ is set even when the lock was not obtained, so owns_lock() must be checked before
// the connection is used.
ConnectionGuard::ConnectionGuard(SharedConnection& shared, std::try_to_lock_t)
    : lock_(shared.mutex_, std::try_to_lock), connection_(&shared.connection_) {}

ConnectionGuard::ConnectionGuard(SharedConnection& shared,
                                 std::chrono::steady_clock::time_point until)
    : lock_(shared.mutex_, until), connection_(&shared.connection_) {}

ConnectionGuard SharedConnection::lock() { return checked(ConnectionGuard(*this)); }

std::optional<ConnectionGuard> SharedConnection::try_lock() {
  ConnectionGuard guard(*this, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return checked(std::move(guard));
}

std::optional<ConnectionGuard> SharedConnection::try_lock_until(
    std::chrono::steady_clock::time_point until) {
  ConnectionGuard guard(*this, until);
  if (!guard.owns_lock()) return std::nullopt;
  return checked(std::move(guard));
}

// Takes the guard by value: if check_file throws, unwinding destroys the guard and so frees the
// lock.
ConnectionGuard SharedConnection::checked(ConnectionGuard guard) {
  check_file(guard);
  return guard;
}

void SharedConnection::guard_file() {
  guards_file_ = true;
  const char* name = sqlite3_db_filename(connection_.getHandle(), "main");
  if (name != nullptr) log_has_moved(name);  // remembers the log open now
}

void SharedConnection::check_file(const ConnectionGuard& guard) {
  if (!guards_file_) return;
  sqlite3* handle = guard.connection().getHandle();
  const char* name = sqlite3_db_filename(handle, "main");
  const std::string path = name != nullptr ? name : "";
  // Once the flag is set, the file tests are skipped and every later check throws, even if a file
  // reappears at the path.
  if (!file_lost_.load(std::memory_order_acquire)) {
    if (!file_has_moved(handle) && !log_has_moved(path)) return;
    // exchange returns the previous value, so only the call that flips the flag writes the log
    // line.
    if (!file_lost_.exchange(true, std::memory_order_acq_rel)) {
      base::log_error("ormelk::db",
                      "The database file {} was removed or replaced while the service runs; "
                      "writes are refused until the service is restarted",
                      path);
    }
  }
  throw file_lost_error(path);
}

base::ServiceError file_lost_error(const std::string& path) {
  return base::ServiceError::database(
      fmt::format("the database file {} was removed or replaced while the service runs; "
                  "restart the service",
                  path),
      SQLITE_READONLY_DBMOVED);
}

bool file_has_moved(sqlite3* connection) {
  int moved = 0;
  // A failed file control counts as not moved, so only a definite answer from SQLite refuses the
  // connection.
  return sqlite3_file_control(connection, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

bool SharedConnection::log_has_moved(const std::string& path) {
  // Writes go to the write-ahead log before the main file; SQLite can't tell
  // whether the log it writes to is still at its path, so the first one seen
  // is remembered and compared with what stands there now.
  struct stat now {};
  const bool present = ::stat((path + "-wal").c_str(), &now) == 0;
  // Until a log has been seen, its absence is normal and nothing is reported; once one is
  // remembered, a missing log counts as moved.
  if (!log_id_) {
    if (present) log_id_ = FileId{now.st_dev, now.st_ino};
    return false;
  }
  return !present || now.st_dev != log_id_->device || now.st_ino != log_id_->inode;
}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : lock_(std::move(other.lock_)), connection_(other.connection_) {}

ConnectionGuard::~ConnectionGuard() {
  // A guard that was moved from, or whose try failed, holds no lock and must not touch a
  // connection another thread may be using.
  if (!lock_.owns_lock()) return;
  if (in_transaction(*connection_)) {
    base::log_warn("ormelk::db", "Rolling back a transaction left open on a database connection");
    rollback_open_transaction(*connection_);
  }
}

void configure_sqlite_library() {
  // SQLITE_MISUSE once the library is initialised: then it stays as it is.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

SQLite::Database open_connection(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // SQLite takes the path as a C string, which would end at the NUL and name a different file.
  if (text.find('\0') != std::string::npos) {
    throw base::ServiceError::database("database path contains a NUL character", SQLITE_CANTOPEN);
  }
  try {
    // NOMUTEX leaves out SQLite's own lock per connection, so callers must keep to one thread at a
    // time, as ConnectionGuard does.
    SQLite::Database connection(
        text, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        kBusyTimeoutMs);
    sqlite3_extended_result_codes(connection.getHandle(), 1);
    install_bounded_tokenizer(connection.getHandle());
    return connection;
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

base::ServiceError database_error(const SQLite::Exception& error) {
  return base::ServiceError::database(error.what(), error.getErrorCode());
}

void fail_step(std::string_view step, const std::exception& error) {
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    throw base::ServiceError::database(fmt::format("{}: {}", step, service->detail()),
                                       service->code());
  }
  if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error)) {
    throw base::ServiceError::database(fmt::format("{}: {}", step, sqlite->what()),
                                       sqlite->getErrorCode());
  }
  // -1 marks a failure without an SQLite code; primary_sqlite_code reports it as -1 too.
  throw base::ServiceError::database(fmt::format("{}: {}", step, error.what()), -1);
}

base::ServiceError database_error(sqlite3* handle, int rc) {
  // sqlite3_errmsg describes the latest call on the handle, so call this before using the handle
  // again.
  const char* message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  return base::ServiceError::database(message, rc & 0xff);
}

bool in_transaction(const SQLite::Database& connection) {
  return sqlite3_get_autocommit(connection.getHandle()) == 0;
}

void rollback_open_transaction(SQLite::Database& connection) noexcept {
  // SQLite ends the transaction itself on some errors; the test then skips a ROLLBACK that would
  // only fail.
  if (in_transaction(connection)) {
    sqlite3_exec(connection.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

int primary_sqlite_code(const std::exception& error) noexcept {
  if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error)) {
    return sqlite->getErrorCode() & 0xff;
  }
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    // The low byte of an extended code is its primary code: 2067 & 0xff is 19, SQLITE_CONSTRAINT.
    // Codes must be positive, since -1 & 0xff would give 255.
    if (service->kind() == base::ErrorKind::Database && service->code() > 0) {
      return service->code() & 0xff;
    }
  }
  return -1;
}

}  // namespace ormelk::db
