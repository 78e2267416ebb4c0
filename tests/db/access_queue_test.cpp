// The queue of access counts: answers that do not wait queue their counts,
// one flush at a time adds them up and writes them, also while another
// process holds the write lock, and every batch it has to drop is logged
// with how many counts it held.
#include "db/access_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "db/busy_wait.hpp"
#include "db/database.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "support/memory_fixture.hpp"
#include "support/stderr_tap.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace access_queue_test {

using namespace std::chrono_literals;
using Ids = std::vector<std::int64_t>;

constexpr const char* kRefuse =
    "CREATE TRIGGER refuse BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'no'); END";

// A database with the memories a, b and c.
struct QueueDb {
  QueueDb() {
    auto guard = lock_connection(*t.db);
    testing::add_project(guard.connection(), "p");
    testing::add_session(guard.connection(), "s", "p");
    for (std::int64_t* id : {&a, &b, &c}) {
      *id = testing::add_memory(guard.connection(), {.project = "p", .session = "s", .title = "m"});
    }
  }

  void touch(const Ids& ids) { t.db->access_queue.touch(*t.db, ids); }
  void exec(const std::string& sql) const {
    t.with([&](SQLite::Database& connection) { connection.exec(sql); });
  }
  std::int64_t count(std::int64_t id) const {
    return t.with([&](SQLite::Database& connection) {
      return test::scalar(connection,
                          "SELECT access_count FROM memories WHERE id = " + std::to_string(id));
    });
  }
  // True once the access counts of a, b and c are these, polled for up to
  // 10 s.
  bool counts_become(std::int64_t of_a, std::int64_t of_b, std::int64_t of_c) const {
    const auto reached = [&] { return count(a) == of_a && count(b) == of_b && count(c) == of_c; };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (reached()) return true;
    }
    return reached();
  }
  // A connection of its own holding the write lock, as another process
  // would.
  std::unique_ptr<SQLite::Database> hold_the_lock() const {
    auto other = std::make_unique<SQLite::Database>(t.db->path.string(), SQLite::OPEN_READWRITE);
    other->exec("BEGIN IMMEDIATE");
    return other;
  }

  test::TempDatabase t;
  std::int64_t a = 0, b = 0, c = 0;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AccessQueue, BackgroundCountsWaitOutAnotherProcessWithoutHoldingTheWriter) {
  const struct {
    const char* name;
    bool released_before_the_end;  // else the lock is freed while the end waits
  } cases[] = {{"freed while serving", true}, {"freed at the end", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueDb d;
    wait_long_when_busy(lock_connection(*d.t.db).connection());
    auto other = d.hold_the_lock();
    // The end waits long enough for this test to free the lock meanwhile.
    std::optional<AccessQueue::Background> flush(std::in_place, d.t.db, 60s);
    auto touches = std::async(std::launch::async, [&] {
      d.touch({d.a});
      d.touch({d.a, d.b, d.b});
    });
    ASSERT_EQ(touches.wait_for(10s), std::future_status::ready) << "a touch waited";
    // The flush is waiting for the other process, not holding the writer.
    auto writer = std::async(std::launch::async, [&] { return d.count(d.a); });
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "the flush held the writer";
    EXPECT_EQ(writer.get(), 0);

    if (c.released_before_the_end) {
      other->exec("ROLLBACK");
      EXPECT_TRUE(d.counts_become(2, 1, 0));
      flush.reset();
    } else {
      auto end = std::async(std::launch::async, [&] { flush.reset(); });
      EXPECT_EQ(end.wait_for(100ms), std::future_status::timeout) << "the end did not wait";
      other->exec("ROLLBACK");
      ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(d.count(d.a), 2);
    EXPECT_EQ(d.count(d.b), 1);

    // Without a Background the touch writes in the caller again.
    d.touch({d.b});
    EXPECT_EQ(d.count(d.b), 2);
  }
}

// However a batch is lost, one warning says how many counts it held and
// why, and nothing waits for it any longer.
TEST(AccessQueue, EveryDroppedBatchIsLoggedWithHowManyCountsItHeld) {
  const struct {
    const char* name;
    // Counts a and b (b twice in one touch) in a way that drops them, and
    // returns once the warning is written.
    std::function<void(QueueDb&, testing::StderrTap&)> drop;
    const char* warning;
  } cases[] = {
      {"a background write that fails",
       [](QueueDb& d, testing::StderrTap&) {
         d.exec(kRefuse);
         const AccessQueue::Background flush(d.t.db);
         d.touch({d.a, d.b, d.b});
       },
       "Dropped 2 access counts (2 memories): Failed to track memory access: no"},
      {"the lock still held at the end",
       [](QueueDb& d, testing::StderrTap&) {
         wait_long_when_busy(lock_connection(*d.t.db).connection());
         auto other = d.hold_the_lock();
         {
           const AccessQueue::Background flush(d.t.db, 0ms);
           // One touch: a second one would be taken along by the flush's
           // next try or dropped in a batch of its own, as the end happens
           // to fall before that try or after it.
           d.touch({d.a, d.b, d.b});
         }
         // The end came while the other process still holds the lock.
         other->exec("ROLLBACK");
       },
       "Dropped 2 access counts (2 memories): another process still held the database lock at "
       "the end"},
      {"a flush that cannot be posted",
       [](QueueDb& d, testing::StderrTap&) {
         runtime::BlockingPool stopped;
         stopped.shutdown();
         ASSERT_TRUE(runtime::BlockingPool::install(&stopped));
         {
           const AccessQueue::Background flush(d.t.db);
           d.touch({d.a, d.b, d.b});
         }
         runtime::BlockingPool::uninstall(&stopped);
       },
       "Dropped 2 access counts (2 memories): the flush could not run"},
      {"a write on the writer's queue that fails",
       [](QueueDb& d, testing::StderrTap& tap) {
         d.exec(kRefuse);
         runtime::Runtime rt(1);
         rt.block_on(d.t.db->access_queue.record(d.t.db, {d.a, d.b, d.b}));
         EXPECT_TRUE(tap.wait_for("Dropped "));
       },
       "Dropped 2 access counts (2 memories): Failed to track memory access: no"},
      {"a touch in the caller that fails",
       [](QueueDb& d, testing::StderrTap&) {
         d.exec(kRefuse);
         EXPECT_THROW(d.touch({d.a, d.b, d.b}), base::ServiceError);
       },
       "Dropped 2 access counts (2 memories): Failed to track memory access: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueDb d;
    std::string log;
    {
      testing::StderrTap tap;
      c.drop(d, tap);
      EXPECT_TRUE(tap.wait_for(c.warning)) << tap.text();
      log = tap.text();
    }
    EXPECT_EQ(occurrences(log, "Dropped "), 1u) << log;
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_EQ(d.count(d.a), 0);
    EXPECT_EQ(d.count(d.b), 0);
  }
}

// Answers that do not wait queue their counts while the writer is busy and
// go on; the one flush under way writes them all, added up, and a touch in
// the caller takes along what is still queued.
TEST(AccessQueue, QueuedCountsAddUpAndNeverWaitForTheWriter) {
  QueueDb d;
  runtime::Runtime rt(2);
  const auto record = [&](Ids ids) {
    rt.block_on(d.t.db->access_queue.record(d.t.db, std::move(ids)));
  };
  {
    auto busy = lock_connection(*d.t.db);  // a long write elsewhere
    auto records = std::async(std::launch::async, [&] {
      record({});
      record({d.a, d.b});
      record({d.b, d.b, d.c});
      record({d.c});
    });
    ASSERT_EQ(records.wait_for(10s), std::future_status::ready) << "queueing waited";
  }
  EXPECT_TRUE(d.counts_become(1, 2, 2));

  // Whether the touch or the flush it may overtake writes a's count, each
  // access is counted once.
  record({d.a});
  d.touch({d.a, d.c});
  EXPECT_TRUE(d.counts_become(3, 2, 3));
}

}  // namespace access_queue_test
}  // namespace ormelk::db
