// The service's instance identity as the health route shows it: the stored
// UUID and name with a database, nothing in memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/instance.hpp"
#include "store/store.hpp"

namespace ormelk::store {

// Never throws a database failure: an unreadable row reads as absent.
boost::asio::awaitable<db::InstanceMetadata> instance_metadata(SharedSessionStore store);

}  // namespace ormelk::store
