/*
 * Fetches the instance metadata from the database; a store without one yields a
 * default-constructed record and starts no read.
 */
#include "store/instance.hpp"

#include "db/instance_async.hpp"

namespace ormelk::store {

boost::asio::awaitable<db::InstanceMetadata> instance_metadata(SharedSessionStore store) {
  const auto* database = store->database();
  if (!database) co_return db::InstanceMetadata{};
  auto task = db::read_instance_metadata(*database);
  co_return co_await std::move(task);
}

}  // namespace ormelk::store
