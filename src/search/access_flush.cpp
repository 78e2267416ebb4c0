#include "search/access_flush.hpp"

#include <sqlite3.h>

#include <exception>
#include <mutex>
#include <utility>

#include "base/error.hpp"
#include "db/busy_wait.hpp"
#include "runtime/blocking.hpp"
#include "search/memory_search.hpp"
#include "search/search_error.hpp"

namespace ormelk::search {
namespace {

// Adds what is queued to `batch` without ending the flush under way.
void take_more(const db::Database& db, AccessCounts& batch) {
  for (const auto& [id, accesses] : take_pending_accesses(db)) batch[id] += accesses;
}

// One try: false when another process held the lock.
bool try_write(const db::Database& db, const AccessCounts& batch) {
  db::ConnectionGuard guard = db::lock_connection(db);
  try {
    write_access_counts(guard.connection(), batch);
    return true;
  } catch (const base::ServiceError& error) {
    if (primary_sqlite_code(error) == SQLITE_BUSY) return false;
    throw;
  }
}

// Writes batches until none is queued, which ends the flush.
void flush(const std::shared_ptr<const db::Database>& db) {
  for (;;) {
    AccessCounts batch = take_queued_accesses(*db);
    if (batch.empty()) return;
    try {
      db::retry_while_busy([&] {
        take_more(*db, batch);
        return try_write(*db, batch);
      });
    } catch (const std::exception&) {
      // the answers have gone out; access counts are best effort
    }
  }
}

}  // namespace

BackgroundAccessFlush::BackgroundAccessFlush(std::shared_ptr<db::Database> db)
    : db_(std::move(db)) {
  std::lock_guard lock(db_->pending_accesses.mutex);
  db_->pending_accesses.background = db_;
}

BackgroundAccessFlush::~BackgroundAccessFlush() {
  db::PendingAccesses& pending = db_->pending_accesses;
  std::unique_lock lock(pending.mutex);
  pending.background.reset();
  pending.flush_ended.wait(lock, [&] { return !pending.flushing; });
}

bool queue_for_background_flush(const db::Database& db, std::span<const std::int64_t> ids) {
  std::shared_ptr<const db::Database> owner;
  {
    std::lock_guard lock(db.pending_accesses.mutex);
    owner = db.pending_accesses.background.lock();
  }
  if (!owner) return false;
  if (queue_accesses(db, ids)) {
    runtime::BlockingPool::current().post([owner = std::move(owner)] { flush(owner); });
  }
  return true;
}

}  // namespace ormelk::search
