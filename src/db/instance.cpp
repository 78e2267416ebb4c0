/*
 * Keeps the identity in the single instance_metadata row with id 1. The UUID is looked up first
 * and made only when the look-up gives none, while reading and renaming work on that same row and
 * never create it. The writing functions turn SQLite failures into the error that database_error
 * builds; the reader turns failures into absent fields.
 */
#include "db/instance.hpp"

#include <SQLiteCpp/Statement.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/time.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {
constexpr const char* kReadMetadata =
    "SELECT uuid, instance_name FROM instance_metadata WHERE id = 1";
}  // namespace

std::string new_uuid_v4() {
  // random_generator draws from the operating system's random source and
  // sets the version 4 and RFC 4122 variant bits.
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::string get_or_create_instance_uuid(SQLite::Database& connection) {
  // The conversion is covered too: an exception from column_text takes the same path as a missing
  // row.
  try {
    SQLite::Statement select(connection, "SELECT uuid FROM instance_metadata WHERE id = 1");
    if (select.executeStep()) return column_text(select, 0);
  } catch (const std::exception&) {
    // Any failure of the look-up falls through to the insert, which then
    // reports the real state of the table.
  }
  const std::string uuid = new_uuid_v4();
  const std::string created_at = base::now_rfc3339();
  try {
    SQLite::Statement insert(
        connection, "INSERT INTO instance_metadata (id, uuid, created_at) VALUES (1, ?, ?)");
    insert.bind(1, uuid);
    insert.bind(2, created_at);
    insert.exec();
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
  return uuid;
}

InstanceMetadata read_instance_metadata(Connection& connection) noexcept {
  InstanceMetadata metadata;
  try {
    StatementLease select(connection, kReadMetadata);
    if (!select->executeStep()) return metadata;
    // Each column has its own try, so a uuid that fails to convert leaves only that field absent
    // and instance_name is still read.
    try {
      metadata.uuid = column_optional_text(*select, 0);
    } catch (const std::exception&) {
    }
    try {
      metadata.instance_name = column_optional_text(*select, 1);
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
    return {};
  }
  return metadata;
}

void set_instance_name(SQLite::Database& connection, const std::optional<std::string>& name) {
  try {
    SQLite::Statement update(connection,
                             "UPDATE instance_metadata SET instance_name = ? WHERE id = 1");
    if (name) {
      update.bind(1, *name);
    } else {
      // bind with an index alone binds NULL, which clears a stored name.
      update.bind(1);
    }
    update.exec();
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

}  // namespace ormelk::db
