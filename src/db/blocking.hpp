// Awaitable access to the database from asynchronous code.
//
// run_db_blocking / run_db_read_blocking run a job with the locked writer /
// a reader connection on the runtime's blocking pool and resume the caller
// with exactly the job's value. Callers of one connection wait in a fair
// queue in front of it, without a pool thread each; at most
// kPooledJobsPerConnection of its jobs are on the pool at a time, so jobs run
// in arrival order within that window. The lock is held for the job's run
// only.
// A job that throws releases the lock, any transaction it left open is
// rolled back, and the caller receives the exception; the connection stays
// usable for the next job. On the writer, a job whose database file was
// removed or replaced before or while it ran throws file_lost_error()
// (connection.hpp) instead of giving its value.
//
// In a coroutine, build a job that owns captures as a named local and move
// it in: g++ 12 mis-destroys non-trivial temporaries inside a co_await
// expression.
//   auto job = [name = std::move(name)](SQLite::Database& c) { ... };
//   co_await run_db_blocking(*db, std::move(job));
#pragma once

#include <SQLiteCpp/Database.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "db/database.hpp"
#include "db/search_limit.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"

namespace ormelk::db {

namespace detail {

template <class F>
using JobResult = std::invoke_result_t<F&, Connection&>;

// g++ 12 gives the coroutine frames of run_on and search_on external linkage even when F is
// a lambda of an anonymous namespace, and so warns about the frame's field of
// type F wherever such a job comes from a file that is not the main one (a
// unity build). The frame is the compiler's own and is never shared.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
template <class F>
boost::asio::awaitable<JobResult<F>> run_on(std::shared_ptr<SharedConnection> shared, F job) {
  // The caller's turn comes in arrival order; only then does the job go to
  // the pool, holding the turn until it has run. The pool job owns its
  // connection reference, its closure and the turn, so a caller that goes
  // away leaves nothing dangling.
  runtime::AsyncSemaphore::Permit turn = co_await shared->queue().acquire();
  auto task = [shared = std::move(shared), job = std::move(job),
               turn = std::move(turn)]() mutable -> JobResult<F> {
    // The turn ends with the job, before its caller resumes, so a caller's
    // next job sees this connection's queue free again.
    const runtime::AsyncSemaphore::Permit held = std::move(turn);
    ConnectionGuard guard = shared->lock();
    // A file removed while the job ran took its writes with it: the caller
    // is told so instead of the job's value.
    if constexpr (std::is_void_v<JobResult<F>>) {
      job(guard.connection());
      shared->check_file(guard);
    } else {
      JobResult<F> value = job(guard.connection());
      shared->check_file(guard);
      return value;
    }
  };
  auto pending = runtime::run_blocking(std::move(task));
  if constexpr (std::is_void_v<JobResult<F>>) {
    co_await std::move(pending);
  } else {
    co_return co_await std::move(pending);
  }
}

// A turn in `queue` for a search under `limits`, waited for in arrival
// order as acquire() does but no longer than `limits` allow; a wait they end
// throws the stop's error (search_stop_error) and keeps no turn.
boost::asio::awaitable<runtime::AsyncSemaphore::Permit> search_turn(runtime::AsyncSemaphore queue,
                                                                    SearchLimits limits);

template <class F>
boost::asio::awaitable<JobResult<F>> search_on(std::shared_ptr<SharedConnection> shared,
                                               SearchLimits limits, F body) {
  auto waiting = search_turn(shared->queue(), limits);
  runtime::AsyncSemaphore::Permit turn = co_await std::move(waiting);
  auto task = [shared = std::move(shared), limits = std::move(limits), body = std::move(body),
               turn = std::move(turn)]() mutable -> JobResult<F> {
    const runtime::AsyncSemaphore::Permit held = std::move(turn);
    ConnectionGuard guard = lock_connection_within(*shared, limits);
    return limited_read(guard.connection(), limits, body);
  };
  auto pending = runtime::run_blocking(std::move(task));
  if constexpr (std::is_void_v<JobResult<F>>) {
    co_await std::move(pending);
  } else {
    co_return co_await std::move(pending);
  }
}
#pragma GCC diagnostic pop

}  // namespace detail

// `job` is called as job(Connection&) on the writer.
template <class F>
boost::asio::awaitable<detail::JobResult<F>> run_db_blocking(const Database& db, F job) {
  return detail::run_on(db.writer, std::move(job));
}

// `job` is called as job(Connection&) on one of the readers
// (pick_reader), so it must not rely on a later job seeing the same
// connection.
template <class F>
boost::asio::awaitable<detail::JobResult<F>> run_db_read_blocking(const Database& db, F job) {
  return detail::run_on(pick_reader(db), std::move(job));
}

// run_db_read_blocking for a search: body(Connection&) runs on one of the
// readers in one read transaction under `limits` (limited_read), and the
// wait for that reader, in its queue and for its lock, counts against their
// budget. A wait past the budget, or one that a signal ends, throws the
// stop's error (search_stop_error) without running the body.
template <class F>
boost::asio::awaitable<detail::JobResult<F>> run_db_search_blocking(const Database& db,
                                                                    SearchLimits limits, F body) {
  return detail::search_on(pick_reader(db), std::move(limits), std::move(body));
}

}  // namespace ormelk::db
