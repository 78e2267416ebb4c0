// The access counts of the memories that answers have shown: the write that
// adds them up, and the queue of the counts not written yet, with the one
// flush at a time that writes it.
//
// An answer that does not wait for its access record queues its counts; one
// flush at a time writes them, a batch per turn on the writer, taking along
// what is queued while it writes, so however many answers go out at once, at
// most one access write waits for the writer. A write in the caller takes
// along what is queued too. Counts that cannot be written are dropped, and
// every dropped batch is logged at WARN (target "ormelk::db") with how many
// counts it held and why.
#pragma once

#include <SQLiteCpp/Database.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace ormelk::db {

struct Database;

// Memory id -> accesses to add.
using AccessCounts = std::unordered_map<std::int64_t, std::int64_t>;

// How long the end of an AccessQueue::Background waits for the counts still
// queued while another process holds the lock, before it drops them.
inline constexpr std::chrono::milliseconds kAccessEndWait{3000};

// Adds each memory's accesses to its access_count and stamps them all with
// the same current UTC time in last_accessed_at, on the writer the caller
// holds; ids that do not exist are ignored, none does nothing. All change or
// none. Never waits long for another process's lock (busy_wait.hpp): a busy
// database is a failure. Throws ServiceError (Database, the SQLite code
// kept) whose detail() is "Failed to track memory access: {}".
void write_access_counts(SQLite::Database& connection, const AccessCounts& counts);

// The queue of one database (Database::access_queue). Thread-safe.
class AccessQueue {
 public:
  AccessQueue() = default;
  AccessQueue(const AccessQueue&) = delete;
  AccessQueue& operator=(const AccessQueue&) = delete;

  // Counts one access of each distinct id of `ids`, `db` being the database
  // of this queue. While a Background serves it, only queues them for its
  // flush and takes no lock; otherwise locks the writer and writes them
  // together with what is queued and not yet taken by a flush, and throws
  // that write's failure after logging what it dropped. No ids do nothing.
  void touch(const Database& db, std::span<const std::int64_t> ids);

  // For an answer that does not wait for its access record: queues one
  // access of each distinct id of `ids`, `db` being the database of this
  // queue. When no flush is under way, starts one on the caller's executor,
  // which writes a batch at a time, each as a job on the writer in its turn
  // among the writer's other jobs (run_db_blocking), and drops a batch whose
  // write fails; a flush already under way takes them along instead. Never
  // waits for the writer.
  boost::asio::awaitable<void> record(std::shared_ptr<const Database> db,
                                      std::vector<std::int64_t> ids);

  // While one lives, the database's touches only queue their counts, for a
  // process whose writer waits long for another process's lock (the MCP
  // server beside the service): no answer then waits for that lock. When
  // nothing flushes, a touch starts a flush on the blocking pool, which
  // writes a batch at a time as write_access_counts does; while another
  // process holds the lock it tries again every 20 ms, holding the writer
  // only for each try and taking along what is queued meanwhile, and after
  // kLongBusyWait it drops the batch. Create it and destroy it on the thread
  // that touches, never while a touch runs, one at a time per database.
  class Background {
   public:
    explicit Background(std::shared_ptr<const Database> db,
                        std::chrono::milliseconds end_wait = kAccessEndWait);
    // Ends the queuing (touches write in the caller again), then waits
    // until the flush under way, if any, has written or dropped everything
    // queued: a batch that still finds the lock held `end_wait` from now is
    // dropped. A flush that could not be posted, or never ran, has dropped
    // its counts already.
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

   private:
    std::shared_ptr<const Database> db_;
    std::chrono::milliseconds end_wait_;
  };

 private:
  class Flush;

  // Adds one access of each distinct id; true when the caller must start a
  // flush, none being under way.
  bool enqueue(std::span<const std::int64_t> ids);
  // What is queued, for one write of the flush under way; none ends it.
  AccessCounts take_batch();
  // Adds what is queued to `batch`, leaving the flush under way running.
  void take_more(AccessCounts& batch);
  // Ends the flush under way that cannot go on, dropping what is queued.
  void abandon();
  // True once a Background's end has waited as long as it may.
  bool giving_up();

  static void flush_in_background(Flush& flush);
  static boost::asio::awaitable<void> flush_on_writer(Flush flush);

  std::mutex mutex_;
  AccessCounts counts_;
  bool flushing_ = false;
  std::condition_variable flush_ended_;  // notified each time flushing_ becomes false
  std::weak_ptr<const Database> background_;
  std::optional<std::chrono::steady_clock::time_point> give_up_at_;
};

}  // namespace ormelk::db
