#include "db/instance_async.hpp"

#include "db/blocking.hpp"

namespace ormelk::db {

// These are plain functions returning the job's awaitable (not coroutines):
// run_db_blocking takes its own connection reference at once.

boost::asio::awaitable<std::string> get_or_create_instance_uuid(std::shared_ptr<Database> db) {
  return run_db_blocking(
      *db, [](SQLite::Database& connection) { return get_or_create_instance_uuid(connection); });
}

boost::asio::awaitable<void> set_instance_name(std::shared_ptr<Database> db,
                                               std::optional<std::string> name) {
  return run_db_blocking(*db, [name = std::move(name)](SQLite::Database& connection) {
    set_instance_name(connection, name);
  });
}

boost::asio::awaitable<InstanceMetadata> read_instance_metadata(std::shared_ptr<Database> db) {
  return run_db_read_blocking(
      *db, [](Connection& connection) { return read_instance_metadata(connection); });
}

}  // namespace ormelk::db
