// The database branch of the storing steps of ingestion (internal to the
// store folder): each runs as one job on the blocking pool with the writer
// connection held for its whole run, and throws what the job throws.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/session_store.hpp"

namespace ormelk::store {

boost::asio::awaitable<model::IncrementalStart> read_start(std::shared_ptr<db::Database> database,
                                                           std::string session_id);

// The project id, or nothing when the transcript belongs to no project.
boost::asio::awaitable<std::optional<std::string>> store_session(
    std::shared_ptr<db::Database> database, db::StoreSessionRequest request);

boost::asio::awaitable<std::optional<db::StoredPieces>> store_pieces(
    std::shared_ptr<db::Database> database, db::PiecewiseStoreRequest request,
    std::shared_ptr<parser::TranscriptPieces> pieces);

// The number of new messages stored (none: nothing written).
boost::asio::awaitable<std::uint64_t> store_appended_pieces(
    std::shared_ptr<db::Database> database, db::IncrementalPiecesRequest request,
    std::shared_ptr<parser::TranscriptPieces> pieces);

boost::asio::awaitable<void> store_messages(std::shared_ptr<db::Database> database,
                                            db::IncrementalStoreRequest request);

}  // namespace ormelk::store
