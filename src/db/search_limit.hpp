// The limits of one search, over its wait for a reader and its statements:
// a time budget, the service's shutdown and the client going away. A stopped
// search fails with a clear error instead of running or waiting on.
//
// The limits live in SQLite's progress handler of the connection, set only
// while the search holds it: a reader is shared, and another holder's
// statements must not see them.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "db/database.hpp"
#include "db/stop_signal.hpp"

struct sqlite3;

namespace ormelk::db {

// How long a search waiting for a connection waits at a time before it
// looks at its signals again: a shutdown or a client that went away ends
// the wait this soon.
inline constexpr std::chrono::milliseconds kSearchWaitSlice{10};

// What limits one search.
struct SearchLimits {
  std::chrono::steady_clock::duration budget = kSearchBudget;
  // When the budget starts counting: once set, the wait for a reader counts
  // against it as much as the statements do. None: when the statements
  // start (SearchLimitScope).
  std::optional<std::chrono::steady_clock::time_point> start = std::nullopt;
  std::shared_ptr<const StopSignal> shutdown = nullptr;  // null: none
  std::shared_ptr<const StopSignal> client = nullptr;    // null: none
};

// The limits of a search on `db` that starts now: its budget and shutdown
// signal, and the client's signal when there is one. Make them once per
// search, before it asks for its first reader, and pass them to each of its
// reads, which then share the one budget.
SearchLimits search_limits(const Database& db, std::shared_ptr<const StopSignal> client = {});

// Moves the start of the budget of `limits` on by the time since `since`,
// when it has a start: for work of a search that holds no reader and costs
// what the query costs, such as embedding the query.
void leave_out_of_budget(SearchLimits& limits, std::chrono::steady_clock::time_point since);

enum class SearchStop { None, Budget, Shutdown, Client };

// Holds `limits` over the statements run on `connection` while it lives: a
// statement still running once the budget (counted from the limits' start,
// else from construction, less the time spent in an UnbudgetedRead) has
// passed, or once a signal is set, fails with SQLITE_INTERRUPT, and stop()
// says why. The caller holds the connection for the scope's whole life.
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

// When a search under `limits` whose statements started now runs out of
// budget: the limits' start plus the budget, else now plus the budget.
std::chrono::steady_clock::time_point search_deadline(const SearchLimits& limits);

// What stops a search under `limits` with `deadline` at this moment: a
// signal set, else the deadline passed, else nothing.
SearchStop search_stop_now(const SearchLimits& limits,
                           std::chrono::steady_clock::time_point deadline);

// A reader of `db` locked in the calling thread, as lock_reader gives, for
// a search: when none is free it waits no longer than `limits` allow. A
// wait past the budget, or one that a signal ends, throws the stop's error
// (search_stop_error). For blocking code; never while holding a reader.
ConnectionGuard lock_reader(const Database& db, const SearchLimits& limits);

// `connection` locked in the calling thread, waiting for it no longer than
// `limits` allow, as lock_reader(db, limits) does.
ConnectionGuard lock_connection_within(SharedConnection& connection, const SearchLimits& limits);

// limited_read on a reader locked in the calling thread
// (lock_reader(db, limits)). For blocking code; never while holding a
// reader.
template <class F>
auto search_read(const Database& db, const SearchLimits& limits, F&& body)
    -> std::invoke_result_t<F&, Connection&> {
  ConnectionGuard guard = lock_reader(db, limits);
  return limited_read(guard.connection(), limits, body);
}

}  // namespace ormelk::db
