/*
 * Runs the watcher's database calls on the blocking pool. Each coroutine moves its arguments into
 * a job, which locks the connection, makes one database call and returns its result through the
 * awaited task. The lock is taken inside the job, so waiting for it doesn't hold up the thread
 * that runs the coroutine.
 */
#include "watcher/storage.hpp"

#include <utility>

#include "runtime/blocking.hpp"

namespace ormelk::watcher::storage {

boost::asio::awaitable<db::IncrementalStart> read_start(std::shared_ptr<db::Database> database,
                                                        std::string session_id) {
  // The job owns the shared pointer, so the database lives at least until the job is done with it.
  auto job = [database = std::move(database), session_id = std::move(session_id)] {
    db::ConnectionGuard guard = db::lock_connection(*database);
    return db::read_incremental_start(guard.connection(), session_id);
  };
  auto task = runtime::run_blocking(std::move(job));
  db::IncrementalStart start = co_await std::move(task);
  co_return start;
}

boost::asio::awaitable<db::StoreSessionResult> store_session(std::shared_ptr<db::Database> database,
                                                             db::StoreSessionRequest request) {
  auto job = [database = std::move(database), request = std::move(request)] {
    db::ConnectionGuard guard = db::lock_connection(*database);
    return db::store_parsed_session(guard.connection(), request);
  };
  auto task = runtime::run_blocking(std::move(job));
  db::StoreSessionResult result = co_await std::move(task);
  co_return result;
}

boost::asio::awaitable<std::optional<std::string>> store_messages(
    std::shared_ptr<db::Database> database, db::IncrementalStoreRequest request) {
  auto job = [database = std::move(database), request = std::move(request)] {
    db::ConnectionGuard guard = db::lock_connection(*database);
    // The optional text is handed back as a value, so a caller must test it as well as catch
    // exceptions.
    return db::store_incremental_messages(guard.connection(), request);
  };
  auto task = runtime::run_blocking(std::move(job));
  std::optional<std::string> error = co_await std::move(task);
  co_return error;
}

}  // namespace ormelk::watcher::storage
