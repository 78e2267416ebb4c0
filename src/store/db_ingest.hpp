// The database branch of the storing steps: each runs as one job on the
// blocking pool with the writer connection held for its whole run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/session_store.hpp"

namespace ormelk::watcher::storage {

boost::asio::awaitable<db::IncrementalStart> read_start(std::shared_ptr<db::Database> database,
                                                        std::string session_id);

boost::asio::awaitable<db::StoreSessionResult> store_session(std::shared_ptr<db::Database> database,
                                                             db::StoreSessionRequest request);

// Nothing on success, else the error text.
boost::asio::awaitable<std::optional<std::string>> store_messages(
    std::shared_ptr<db::Database> database, db::IncrementalStoreRequest request);

}  // namespace ormelk::watcher::storage
