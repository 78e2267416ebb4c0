#include "store/db_ingest.hpp"

#include <utility>

#include "db/blocking.hpp"

namespace ormelk::watcher::storage {

boost::asio::awaitable<db::IncrementalStart> read_start(std::shared_ptr<db::Database> database,
                                                        std::string session_id) {
  auto job = [session_id = std::move(session_id)](SQLite::Database& connection) {
    return db::read_incremental_start(connection, session_id);
  };
  auto task = db::run_db_blocking(*database, std::move(job));
  db::IncrementalStart start = co_await std::move(task);
  co_return start;
}

boost::asio::awaitable<db::StoreSessionResult> store_session(std::shared_ptr<db::Database> database,
                                                             db::StoreSessionRequest request) {
  auto job = [request = std::move(request)](SQLite::Database& connection) {
    return db::store_parsed_session(connection, request);
  };
  auto task = db::run_db_blocking(*database, std::move(job));
  db::StoreSessionResult result = co_await std::move(task);
  co_return result;
}

boost::asio::awaitable<std::optional<std::string>> store_messages(
    std::shared_ptr<db::Database> database, db::IncrementalStoreRequest request) {
  auto job = [request = std::move(request)](SQLite::Database& connection) {
    return db::store_incremental_messages(connection, request);
  };
  auto task = db::run_db_blocking(*database, std::move(job));
  std::optional<std::string> error = co_await std::move(task);
  co_return error;
}

}  // namespace ormelk::watcher::storage
