// The service's database: the file dovra.db with a writer connection and a
// small pool of reader connections.
//
// The writer owns the schema and serves every write (run_db_blocking,
// lock_connection); the readers serve read-only work (run_db_read_blocking),
// side by side and while the writer writes (WAL). A Database is created once
// by open_database and shared by reference counting; the connections close
// when the last reference goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "db/access_queue.hpp"
#include "db/connection.hpp"
#include "db/stop_signal.hpp"
#include "db/vector_cache.hpp"

namespace ormelk::db {

struct Database {
  std::filesystem::path path;
  std::shared_ptr<SharedConnection> writer;
  std::shared_ptr<SharedConnection> reader;  // readers.front()
  std::vector<std::shared_ptr<SharedConnection>> readers;
  // The time budget of every search on this database (search_limit.hpp),
  // and the signal that stops them all when the service shuts down.
  std::chrono::steady_clock::duration search_budget = kSearchBudget;
  std::shared_ptr<StopSignal> searches_stopped = std::make_shared<StopSignal>();
  // The turn of the next read that finds every reader taken (lock_reader,
  // pick_reader).
  mutable std::atomic<std::size_t> next_reader{0};
  // The access counts of this database's memories not written yet.
  mutable AccessQueue access_queue;
  // The decoded memory vectors the hybrid searches on this database keep
  // between them (search/vector_scan.hpp).
  mutable VectorCache kept_vectors;
};

// The number of reader connections open_database opens: one per usable
// core, at least 2 and at most 4.
std::size_t reader_pool_size();

// The reader with the most free places in its queue (the first of those
// tied), so concurrent reads spread over the pool while a lone read keeps to
// the first, warm one. When every reader is busy, the readers take the
// waiting reads in turn.
const std::shared_ptr<SharedConnection>& pick_reader(const Database& db);

// Opens (or creates) the database file at `path` and brings its schema up
// to date: creates the missing parent folders (mode 0700), opens and
// configures the writer, runs create_tables, migrate_schema, create_indexes
// and create_fts_tables on it, then opens and configures the readers. A
// relative `path` is made absolute first, so SQLite never reads it as a URI.
// A database whose schema is current is opened without taking the write
// lock, so it opens while another process writes.
// Throws ServiceError: Io when a folder cannot be created, Database for
// everything else. Writes no log line on success.
std::shared_ptr<Database> open_database(const std::filesystem::path& path);

// A reader locked in the calling thread, for code that already runs on a
// blocking thread: the first reader free at this moment, else the next in
// turn, so concurrent blocking readers spread over the pool. Never call it
// while holding a reader.
ConnectionGuard lock_reader(const Database& db);

// Locks the writer in the calling thread; for code that already runs on a
// blocking thread. Never call it while holding the writer.
ConnectionGuard lock_connection(const Database& db);

}  // namespace ormelk::db
