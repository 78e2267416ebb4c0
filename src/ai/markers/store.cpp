/*
 * Runs the two database steps of marker detection as awaitables that report an exception from the
 * database job as a failed Outcome. Each step moves its arguments into a closure, awaits it
 * through run_db_blocking and, if that throws, returns the text from failure_of. The two steps
 * share only the database handle.
 */
#include "ai/markers/store.hpp"

#include <exception>
#include <utility>

#include "base/error.hpp"
#include "db/blocking.hpp"
#include "db/marker_queries.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

// Takes the exception by reference so that its dynamic type survives for the cast. A ServiceError
// gets its text from base::failure_text, any other exception from what().
std::string failure_of(const std::exception& e) {
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&e)) {
    return base::failure_text(*service);
  }
  return e.what();
}

asio::awaitable<Outcome<LoadedMarkerSession>> load(std::shared_ptr<db::Database> db,
                                                   std::string session_id) {
  using R = Outcome<LoadedMarkerSession>;
  std::string failure;
  try {
    auto job = [id = std::move(session_id)](SQLite::Database& c) {
      return db::load_marker_session(c, id);
    };
    db::MarkerSessionRows rows = co_await db::run_db_blocking(*db, std::move(job));
    co_return LoadedMarkerSession{std::move(rows.transcript_path), std::move(rows.messages)};
  } catch (const std::exception& e) {
    failure = failure_of(e);
  }
  co_return R::fail(std::move(failure));
}

asio::awaitable<Outcome<std::uint64_t>> replace(std::shared_ptr<db::Database> db,
                                                std::string session_id,
                                                std::vector<DetectedMarker> markers) {
  // The rows are built before the job starts, so the job owns its data and the marker type is
  // already in its column text form.
  std::vector<db::NewMarkerRow> rows;
  rows.reserve(markers.size());
  for (auto& m : markers) {
    rows.push_back(db::NewMarkerRow{std::string(marker_type_text(m.marker_type)), m.idx,
                                    std::move(m.label), std::move(m.description)});
  }
  std::string failure;
  try {
    auto job = [id = std::move(session_id), rows = std::move(rows)](SQLite::Database& c) {
      return db::replace_session_markers(c, id, rows);
    };
    co_return co_await db::run_db_blocking(*db, std::move(job));
  } catch (const std::exception& e) {
    failure = failure_of(e);
  }
  co_return Outcome<std::uint64_t>::fail(std::move(failure));
}

}  // namespace

MarkerStore database_marker_store(std::shared_ptr<db::Database> db) {
  // Each closure holds its own shared_ptr and passes a copy into the coroutine's parameters, so
  // the database outlives a step still running after the MarkerStore is gone.
  return MarkerStore{[db](std::string session_id) { return load(db, std::move(session_id)); },
                     [db](std::string session_id, std::vector<DetectedMarker> markers) {
                       return replace(db, std::move(session_id), std::move(markers));
                     }};
}

}  // namespace ormelk::ai
