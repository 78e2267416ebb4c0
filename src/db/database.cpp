#include "db/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "db/schema.hpp"
#include "runtime/cores.hpp"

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

// The database holds every transcript, so it is its owner's alone. SQLite
// creates the -wal and -shm files with the database file's mode, so creating
// that file 0600 is enough for them; files an earlier run left with a wider
// mode are narrowed to their owner's bits. A file that cannot be opened here
// is left to SQLite to report.
void keep_private(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = file.native() + suffix;
    if (::lstat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(companion.c_str(), st.st_mode & 0700);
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

  keep_private(file);
  SQLite::Database writer = open_connection(file);
  configure_connection(writer);
  create_tables(writer);
  migrate_schema(writer);
  create_indexes(writer);
  create_fts_tables(writer);

  auto db = std::make_shared<Database>();
  db->path = file;
  db->writer = std::make_shared<SharedConnection>(std::move(writer));
  db->writer->guard_file();
  for (std::size_t i = 0; i < reader_pool_size(); ++i) {
    SQLite::Database reader = open_connection(file);
    configure_connection(reader);
    db->readers.push_back(std::make_shared<SharedConnection>(std::move(reader)));
  }
  db->reader = db->readers.front();
  return db;
}

std::size_t reader_pool_size() {
  const unsigned threads = runtime::usable_cores();
  return std::clamp<std::size_t>(threads, 2, 4);
}

const std::shared_ptr<SharedConnection>& pick_reader(const Database& db) {
  if (db.readers.empty()) return db.reader;
  const std::shared_ptr<SharedConnection>* best = &db.readers.front();
  std::size_t most = (*best)->queue().available();
  for (const auto& reader : db.readers) {
    const std::size_t free = reader->queue().available();
    if (free > most) {
      best = &reader;
      most = free;
    }
  }
  if (most > 0) return *best;
  // Every reader is busy: the reads that wait are dealt to the readers in
  // turn. Sending them all to the first would queue them behind one
  // connection while the others drain their short queues and pick up only
  // the reads that happen to arrive when they have room.
  const std::size_t turn = db.next_reader.fetch_add(1, std::memory_order_relaxed);
  return db.readers[turn % db.readers.size()];
}

ConnectionGuard lock_reader(const Database& db) {
  if (db.readers.empty()) return db.reader->lock();
  for (const auto& reader : db.readers) {
    if (std::optional<ConnectionGuard> free = reader->try_lock()) return std::move(*free);
  }
  const std::size_t turn = db.next_reader.fetch_add(1, std::memory_order_relaxed);
  return db.readers[turn % db.readers.size()]->lock();
}

ConnectionGuard lock_connection(const Database& db) { return db.writer->lock(); }

}  // namespace ormelk::db
