// Access counts in a process whose writer waits long for another process's
// lock (the MCP server beside the service): the counts are queued and one
// background flush at a time writes them, so no answer waits for that lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "db/database.hpp"

namespace ormelk::search {

// While one lives, touch_memories on its database queues the counts
// (queue_accesses) and returns; when no flush is under way it starts one on
// the blocking pool. The flush writes a batch at a time as
// write_access_counts does; while another process holds the lock, it tries
// again every 20 ms, holding the writer only for each try and taking along
// what is queued meanwhile, and after db::kLongBusyWait it drops the batch.
// Other failures drop the batch too. Create it and destroy it on the thread
// that calls touch_memories, never while a touch runs.
class BackgroundAccessFlush {
 public:
  explicit BackgroundAccessFlush(std::shared_ptr<db::Database> db);
  // Ends the queuing (touch_memories writes in the caller again), then waits
  // until the flush under way, if any, has written or dropped everything
  // queued: at most about db::kLongBusyWait per batch.
  ~BackgroundAccessFlush();
  BackgroundAccessFlush(const BackgroundAccessFlush&) = delete;
  BackgroundAccessFlush& operator=(const BackgroundAccessFlush&) = delete;

 private:
  std::shared_ptr<db::Database> db_;
};

// touch_memories' first step: when a BackgroundAccessFlush serves `db`,
// queues one access of each distinct id of `ids` (starting a flush when none
// is under way) and gives true; otherwise gives false and does nothing.
bool queue_for_background_flush(const db::Database& db, std::span<const std::int64_t> ids);

}  // namespace ormelk::search
