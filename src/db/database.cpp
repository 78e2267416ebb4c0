#include "db/database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "db/schema.hpp"

namespace ormelk::db {
namespace {

// Creates `folder` and every missing folder above it with mode 0700;
// existing folders are left as they are.
void create_folders(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    std::error_code ec;
    if (std::filesystem::is_directory(current, ec)) continue;
    if (::mkdir(current.c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST && std::filesystem::is_directory(current, ec)) continue;
      throw base::ServiceError::io_errno(err);
    }
  }
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) throw base::ServiceError::io(ec);
  return absolute;
}

}  // namespace

std::shared_ptr<Database> open_database(const std::filesystem::path& path) {
  const std::filesystem::path file = absolute_path(path);
  if (file.has_parent_path()) create_folders(file.parent_path());
  if (!base::is_valid_utf8(file.native())) {
    throw base::ServiceError::database("database path is not valid UTF-8", SQLITE_CANTOPEN);
  }

  SQLite::Database writer = open_connection(file);
  configure_connection(writer);
  create_tables(writer);
  migrate_schema(writer);
  create_indexes(writer);
  create_fts_tables(writer);

  SQLite::Database reader = open_connection(file);
  configure_connection(reader);

  auto db = std::make_shared<Database>();
  db->path = file;
  db->writer = std::make_shared<SharedConnection>(std::move(writer));
  db->reader = std::make_shared<SharedConnection>(std::move(reader));
  return db;
}

ConnectionGuard lock_connection(const Database& db) { return db.writer->lock(); }

}  // namespace ormelk::db
