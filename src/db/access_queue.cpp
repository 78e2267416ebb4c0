#include "db/access_queue.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "db/blocking.hpp"
#include "db/busy_wait.hpp"
#include "db/database.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::db {
namespace {

constexpr const char* kTarget = "ormelk::db";
constexpr std::string_view kFailure = "Failed to track memory access: ";

// The access count is added as a number in the text: it is always one of
// ours, and the statement for one access is the plain "+ 1".
constexpr std::string_view kTouchHead = "UPDATE memories SET access_count = access_count + ";
constexpr std::string_view kTouchTail =
    ", last_accessed_at = ?\n"
    "             WHERE id IN (";
// Ids per UPDATE; more run as several statements in one transaction.
constexpr std::size_t kTouchChunk = 500;

void touch_chunk(SQLite::Database& connection, const std::string& now, std::int64_t accesses,
                 std::span<const std::int64_t> ids) {
  std::string sql(kTouchHead);
  sql.append(std::to_string(accesses)).append(kTouchTail);
  for (std::size_t i = 0; i < ids.size(); ++i) sql.append(i == 0 ? "?" : ", ?");
  sql += ')';
  SQLite::Statement statement(connection, sql);
  statement.bindNoCopy(1, now);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    statement.bind(static_cast<int>(i) + 2, static_cast<std::int64_t>(ids[i]));
  }
  statement.exec();
}

// The text of a failure: a ServiceError's detail(), else what().
std::string failure_text(const std::exception& error) {
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    return service->detail();
  }
  return error.what();
}

std::vector<std::int64_t> distinct(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void warn_dropped(const AccessCounts& batch, std::string_view reason) {
  if (batch.empty()) return;
  std::int64_t accesses = 0;
  for (const auto& entry : batch) accesses += entry.second;
  base::log_warn(kTarget, "Dropped {} access counts ({} memories): {}", accesses, batch.size(),
                 reason);
}

// One try of the background flush: false when another process held the
// lock.
bool try_write(const Database& db, const AccessCounts& batch) {
  ConnectionGuard guard = lock_connection(db);
  try {
    write_access_counts(guard.connection(), batch);
    return true;
  } catch (const base::ServiceError& error) {
    if (primary_sqlite_code(error) == SQLITE_BUSY) return false;
    throw;
  }
}

}  // namespace

void write_access_counts(SQLite::Database& connection, const AccessCounts& counts) {
  // Memory ids by the number of accesses to add to each.
  std::map<std::int64_t, std::vector<std::int64_t>> groups;
  for (const auto& [id, accesses] : counts) groups[accesses].push_back(id);
  std::size_t statements = 0;
  for (const auto& group : groups) {
    statements += (group.second.size() + kTouchChunk - 1) / kTouchChunk;
  }
  if (statements == 0) return;
  const std::string now = base::now_rfc3339();
  // The access record is best effort: it never waits long for another
  // process's write, so the answer it follows is not held up.
  const NoLongBusyWait no_long_wait;
  try {
    // A single statement commits by itself; more run in one transaction, so
    // all change or none.
    if (statements == 1) {
      const auto& [accesses, ids] = *groups.begin();
      touch_chunk(connection, now, accesses, ids);
      return;
    }
    SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
    for (const auto& [accesses, ids] : groups) {
      const std::span<const std::int64_t> all(ids);
      for (std::size_t at = 0; at < all.size(); at += kTouchChunk) {
        touch_chunk(connection, now, accesses,
                    all.subspan(at, std::min(kTouchChunk, all.size() - at)));
      }
    }
    transaction.commit();
  } catch (const std::exception& error) {
    throw base::ServiceError::database(std::string(kFailure) + failure_text(error),
                                       primary_sqlite_code(error));
  }
}

// The flush under way, owned by the job that runs it. It ends when a take
// finds nothing queued; one that goes before that (never run, not posted)
// ends the flush and drops what is queued.
class AccessQueue::Flush {
 public:
  explicit Flush(std::shared_ptr<const Database> db) : db_(std::move(db)) {}
  Flush(Flush&& other) noexcept : db_(std::move(other.db_)) {}
  Flush& operator=(Flush&&) = delete;
  ~Flush() {
    if (db_) db_->access_queue.abandon();
  }

  const Database& db() const { return *db_; }

  // The next batch; none ends the flush, and this database may go.
  AccessCounts next() {
    AccessCounts batch = db_->access_queue.take_batch();
    if (batch.empty()) db_.reset();
    return batch;
  }

 private:
  std::shared_ptr<const Database> db_;
};

bool AccessQueue::enqueue(std::span<const std::int64_t> ids) {
  if (ids.empty()) return false;
  const std::vector<std::int64_t> once = distinct(ids);
  std::lock_guard lock(mutex_);
  for (const std::int64_t id : once) ++counts_[id];
  if (flushing_) return false;
  flushing_ = true;
  return true;
}

AccessCounts AccessQueue::take_batch() {
  AccessCounts batch;
  std::lock_guard lock(mutex_);
  batch.swap(counts_);
  if (batch.empty()) {
    flushing_ = false;
    flush_ended_.notify_all();
  }
  return batch;
}

void AccessQueue::take_more(AccessCounts& batch) {
  AccessCounts more;
  {
    std::lock_guard lock(mutex_);
    more.swap(counts_);
  }
  for (const auto& [id, accesses] : more) batch[id] += accesses;
}

void AccessQueue::abandon() {
  AccessCounts dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(counts_);
    flushing_ = false;
    flush_ended_.notify_all();
  }
  warn_dropped(dropped, "the flush could not run");
}

bool AccessQueue::giving_up() {
  std::lock_guard lock(mutex_);
  return give_up_at_ && std::chrono::steady_clock::now() >= *give_up_at_;
}

void AccessQueue::touch(const Database& db, std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  std::shared_ptr<const Database> background;
  {
    std::lock_guard lock(mutex_);
    background = background_.lock();
  }
  if (background) {
    if (!enqueue(ids)) return;
    // The job alone owns the flush: when the pool cannot take the job, or
    // drops it unrun, the flush ends with it and says what it dropped,
    // instead of staying under way.
    auto flush = std::make_shared<Flush>(std::move(background));
    try {
      runtime::BlockingPool::current().post(
          [flush = std::move(flush)] { flush_in_background(*flush); });
    } catch (const std::exception&) {
      // the flush has ended with the job
    }
    return;
  }
  ConnectionGuard guard = lock_connection(db);
  // What answers queued meanwhile goes along with this write.
  AccessCounts batch;
  take_more(batch);
  for (const std::int64_t id : distinct(ids)) ++batch[id];
  try {
    write_access_counts(guard.connection(), batch);
  } catch (const std::exception& error) {
    warn_dropped(batch, failure_text(error));
    throw;
  }
}

boost::asio::awaitable<void> AccessQueue::record(std::shared_ptr<const Database> db,
                                                 std::vector<std::int64_t> ids) {
  if (!enqueue(ids)) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  Flush flush(std::move(db));
  auto task = flush_on_writer(std::move(flush));
  runtime::spawn_detached(ex, std::move(task));
}

void AccessQueue::flush_in_background(Flush& flush) {
  const Database& db = flush.db();
  AccessQueue& queue = db.access_queue;
  for (;;) {
    AccessCounts batch = flush.next();
    if (batch.empty()) return;
    std::string failure;
    try {
      const bool written = retry_while_busy(
          [&] {
            queue.take_more(batch);
            return try_write(db, batch);
          },
          [&] { return queue.giving_up(); });
      if (!written) {
        failure = queue.giving_up()
                      ? std::string("another process still held the database lock at the end")
                      : fmt::format("another process held the database lock for {} s",
                                    kLongBusyWait.count() / 1000);
      }
    } catch (const std::exception& error) {
      failure = failure_text(error);
    }
    if (!failure.empty()) warn_dropped(batch, failure);
  }
}

boost::asio::awaitable<void> AccessQueue::flush_on_writer(Flush flush) {
  for (;;) {
    auto batch = std::make_shared<const AccessCounts>(flush.next());
    if (batch->empty()) co_return;
    auto job = [batch](SQLite::Database& c) { write_access_counts(c, *batch); };
    std::string failure;
    try {
      co_await run_db_blocking(flush.db(), std::move(job));
    } catch (const std::exception& error) {
      failure = failure_text(error);
    }
    if (!failure.empty()) warn_dropped(*batch, failure);
  }
}

AccessQueue::Background::Background(std::shared_ptr<const Database> db,
                                    std::chrono::milliseconds end_wait)
    : db_(std::move(db)), end_wait_(end_wait) {
  AccessQueue& queue = db_->access_queue;
  std::lock_guard lock(queue.mutex_);
  queue.background_ = db_;
}

AccessQueue::Background::~Background() {
  AccessQueue& queue = db_->access_queue;
  std::unique_lock lock(queue.mutex_);
  queue.background_.reset();
  // The flush gives up by itself once this time has come: each of its tries
  // is short, so the wait below ends soon after.
  queue.give_up_at_ = std::chrono::steady_clock::now() + end_wait_;
  queue.flush_ended_.wait(lock, [&] { return !queue.flushing_; });
  queue.give_up_at_.reset();
}

}  // namespace ormelk::db
