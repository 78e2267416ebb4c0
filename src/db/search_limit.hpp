// The limits on the statements of one search: a time budget, the service's
// shutdown and the client going away. A stopped search fails with a clear
// error instead of running on.
//
// The limits live in SQLite's progress handler of the connection, set only
// while the search holds it: a reader is shared, and another holder's
// statements must not see them.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "db/database.hpp"
#include "db/stop_signal.hpp"

struct sqlite3;

namespace ormelk::db {

// What limits one search.
struct SearchLimits {
  std::chrono::steady_clock::duration budget = kSearchBudget;
  std::shared_ptr<const StopSignal> shutdown;  // null: none
  std::shared_ptr<const StopSignal> client;    // null: none
};

// The limits of a search on `db`: its budget and shutdown signal, and the
// client's signal when there is one.
SearchLimits search_limits(const Database& db, std::shared_ptr<const StopSignal> client = {});

enum class SearchStop { None, Budget, Shutdown, Client };

// Holds `limits` over the statements run on `connection` while it lives: a
// statement still running once the budget (counted from construction, less
// the time spent in an UnbudgetedRead) has passed, or once a signal is set,
// fails with SQLITE_INTERRUPT, and stop() says why. The caller holds the
// connection for the scope's whole life.
class SearchLimitScope {
 public:
  SearchLimitScope(Connection& connection, SearchLimits limits);
  ~SearchLimitScope();
  SearchLimitScope(const SearchLimitScope&) = delete;
  SearchLimitScope& operator=(const SearchLimitScope&) = delete;

  SearchStop stop() const { return stop_; }
  // Throws the stop's error (see limited_read) once a statement has been
  // stopped; nothing otherwise.
  void throw_if_stopped() const;

 private:
  friend class UnbudgetedRead;
  static int on_progress(void* self) noexcept;

  Connection& connection_;
  SearchLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  SearchStop stop_ = SearchStop::None;
  int unbudgeted_ = 0;  // open UnbudgetedReads
  std::chrono::steady_clock::time_point unbudgeted_since_;
};

// While it lives, the statements on `connection` do not count against the
// budget of the search that holds it; shutdown and the client going away
// still stop them, and the budget goes on counting afterwards. For a read
// whose cost is bounded by the rows it reads once, such as loading a
// project's vectors: under a budget it could never finish on a slow disk,
// and every later search would start it again. Does nothing outside a
// search.
class UnbudgetedRead {
 public:
  explicit UnbudgetedRead(Connection& connection);
  ~UnbudgetedRead();
  UnbudgetedRead(const UnbudgetedRead&) = delete;
  UnbudgetedRead& operator=(const UnbudgetedRead&) = delete;

 private:
  SearchLimitScope* scope_;
};

// The error of a stopped search: ServiceError (Database, SQLITE_INTERRUPT)
// whose detail() is "Search stopped: it ran longer than its time budget of
// {} ms", "Search stopped: the service is shutting down" or "Search
// stopped: the client went away".
base::ServiceError search_stop_error(SearchStop stop, std::chrono::steady_clock::duration budget);

// Whether `error` is the error of a stopped search (search_stop_error); a
// statement interrupted by anything else is not.
bool is_search_stop(const base::ServiceError& error);

// Runs body(connection) on a connection the caller holds, in one read
// transaction (every statement of the body sees the same rows), under
// `limits`, and returns its value. When a statement was stopped the stop's
// error is thrown, whatever the body made of the failure; other failures
// pass unchanged. The transaction ends (rolled back when the body threw)
// before this returns.
template <class F>
auto limited_read(Connection& connection, const SearchLimits& limits, F&& body)
    -> std::invoke_result_t<F&, Connection&> {
  SearchLimitScope scope(connection, limits);
  try {
    SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::DEFERRED);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      body(connection);
      transaction.commit();
      scope.throw_if_stopped();
    } else {
      auto value = body(connection);
      transaction.commit();
      scope.throw_if_stopped();
      return value;
    }
  } catch (...) {
    scope.throw_if_stopped();
    throw;
  }
}

// limited_read on a reader locked in the calling thread (lock_reader), with
// the limits of `db` and `client`. For blocking code; never while holding a
// reader.
template <class F>
auto search_read(const Database& db, F&& body, std::shared_ptr<const StopSignal> client = {})
    -> std::invoke_result_t<F&, Connection&> {
  const SearchLimits limits = search_limits(db, std::move(client));
  ConnectionGuard guard = lock_reader(db);
  return limited_read(guard.connection(), limits, body);
}

}  // namespace ormelk::db
