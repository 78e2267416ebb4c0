// Instance identity: the one row of instance_metadata that names the service
// owning this database (a random version-4 UUID, an optional instance name
// and the creation time).
//
// These functions take a connection the caller already holds; the awaitable
// forms that run them on the blocking pool are in db/instance_async.hpp.
#pragma once

#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>

namespace ormelk::db {

class Connection;  // db/connection.hpp

struct InstanceMetadata {
  std::optional<std::string> uuid;
  std::optional<std::string> instance_name;
};

// A new random version-4 UUID, 36 lower-case characters in 8-4-4-4-12 form.
std::string new_uuid_v4();

// The stored UUID; when the look-up yields none (no row, or any failure),
// inserts a new one with the current time as created_at. Throws
// ServiceError (Database) only when that insert fails. Run on the writer.
std::string get_or_create_instance_uuid(SQLite::Database& connection);

// The stored UUID and name, each absent when NULL or unreadable; both absent
// when there is no row or the query fails. Never throws.
InstanceMetadata read_instance_metadata(Connection& connection) noexcept;

// Writes `name` (NULL when absent) into the row; with no row nothing
// changes. Throws ServiceError (Database). Run on the writer.
void set_instance_name(SQLite::Database& connection, const std::optional<std::string>& name);

}  // namespace ormelk::db
