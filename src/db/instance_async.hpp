// The instance-identity operations as awaitable writer / reader jobs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/instance.hpp"

namespace ormelk::db {

// Writer job. Throws ServiceError (Database) when the insert fails.
boost::asio::awaitable<std::string> get_or_create_instance_uuid(std::shared_ptr<Database> db);

// Writer job. Throws ServiceError (Database).
boost::asio::awaitable<void> set_instance_name(std::shared_ptr<Database> db,
                                               std::optional<std::string> name);

// Reader job; never throws a database failure.
boost::asio::awaitable<InstanceMetadata> read_instance_metadata(std::shared_ptr<Database> db);

}  // namespace ormelk::db
