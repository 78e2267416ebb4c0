/*
 * Wraps each database step of ingestion as a job that owns its input, hands it to the blocking
 * pool and awaits the result. Reading the start point goes through the read runner, while the four
 * storing steps go through the other one. The coroutines hold no state between calls, and an
 * exception from a job comes out at the co_await.
 */
#include "store/db_ingest.hpp"

#include <utility>

#include "db/blocking.hpp"

namespace ormelk::store {

boost::asio::awaitable<model::IncrementalStart> read_start(std::shared_ptr<db::Database> database,
                                                           std::string session_id) {
  auto job = [session_id = std::move(session_id)](SQLite::Database& connection) {
    return db::read_incremental_start(connection, session_id);
  };
  // A reader sees every store committed so far, and runs of one path never
  // overlap, so this is the state the path's last run left; the writer's
  // queue (an import's stores) is not waited for.
  auto task = db::run_db_read_blocking(*database, std::move(job));
  model::IncrementalStart start = co_await std::move(task);
  co_return start;
}

boost::asio::awaitable<std::optional<std::string>> store_session(
    std::shared_ptr<db::Database> database, db::StoreSessionRequest request) {
  // The job takes the request over, so nothing it reads belongs to the suspended coroutine. The
  // `database` parameter stays in the coroutine's frame and keeps the database alive until the job
  // is done.
  auto job = [request = std::move(request)](SQLite::Database& connection) {
    return db::store_parsed_session(connection, request);
  };
  auto task = db::run_db_blocking(*database, std::move(job));
  std::optional<std::string> project_id = co_await std::move(task);
  co_return project_id;
}

boost::asio::awaitable<std::optional<db::StoredPieces>> store_pieces(
    std::shared_ptr<db::Database> database, db::PiecewiseStoreRequest request,
    std::shared_ptr<parser::TranscriptPieces> pieces) {
  // The job shares ownership of the pieces and passes them on unread, so the transcript is pulled
  // piece by piece while the rows are being written.
  auto job = [request = std::move(request), pieces = std::move(pieces)](SQLite::Database& c) {
    return db::store_session_in_pieces(c, request, *pieces);
  };
  auto task = db::run_db_blocking(*database, std::move(job));
  std::optional<db::StoredPieces> stored = co_await std::move(task);
  co_return stored;
}

boost::asio::awaitable<std::uint64_t> store_appended_pieces(
    std::shared_ptr<db::Database> database, db::IncrementalPiecesRequest request,
    std::shared_ptr<parser::TranscriptPieces> pieces) {
  auto job = [request = std::move(request), pieces = std::move(pieces)](SQLite::Database& c) {
    return db::store_incremental_pieces(c, request, *pieces);
  };
  auto task = db::run_db_blocking(*database, std::move(job));
  const std::uint64_t n = co_await std::move(task);
  // A count of 0 is an ordinary result here, which store_new_pieces turns into an unchanged
  // message count.
  co_return n;
}

boost::asio::awaitable<void> store_messages(std::shared_ptr<db::Database> database,
                                            db::IncrementalStoreRequest request) {
  auto job = [request = std::move(request)](SQLite::Database& connection) {
    return db::store_incremental_messages(connection, request);
  };
  auto task = db::run_db_blocking(*database, std::move(job));
  co_await std::move(task);
}

}  // namespace ormelk::store
