// Access counts written in the background while another process holds the
// write lock: the touch returns at once, the writer stays free while the
// flush waits, and the counts are stored once the lock is free, also when
// the flush ends meanwhile.
#include "search/access_flush.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/busy_wait.hpp"
#include "search/memory_search.hpp"
#include "search_seed.hpp"

namespace ormelk::search {
namespace access_flush_test {

using namespace std::chrono_literals;
using test::SearchDb;

// True once `done` holds, polled for up to 10 s.
template <class Done>
bool eventually(Done done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(BackgroundAccessFlush, CountsWaitOutAnotherProcessWithoutHoldingTheWriter) {
  const struct {
    const char* name;
    bool released_before_the_end;  // else the lock is freed while the flush ends
  } cases[] = {{"freed while serving", true}, {"freed at the end", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchDb d;
    const auto a = d.add({.title = "a"});
    const auto b = d.add({.title = "b"});
    const auto count = [&](std::int64_t id) {
      return d.scalar("SELECT access_count FROM memories WHERE id = " + std::to_string(id));
    };
    db::wait_long_when_busy(db::lock_connection(*d.t.db).connection());
    const db::Database& db = *d.t.db;

    SQLite::Database other(db.path.string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    std::optional<BackgroundAccessFlush> flush(std::in_place, d.t.db);
    auto touches = std::async(std::launch::async, [&] {
      touch_memories(db, std::vector<std::int64_t>{a});
      touch_memories(db, std::vector<std::int64_t>{a, b, b});
    });
    ASSERT_EQ(touches.wait_for(10s), std::future_status::ready) << "a touch waited";
    // The flush is waiting for the other process, not holding the writer.
    auto writer = std::async(std::launch::async, [&] { return count(a); });
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "the flush held the writer";
    EXPECT_EQ(writer.get(), 0);

    if (c.released_before_the_end) {
      other.exec("ROLLBACK");
      EXPECT_TRUE(eventually([&] { return count(a) == 2 && count(b) == 1; }));
      flush.reset();
    } else {
      auto end = std::async(std::launch::async, [&] { flush.reset(); });
      EXPECT_EQ(end.wait_for(100ms), std::future_status::timeout) << "the end did not wait";
      other.exec("ROLLBACK");
      ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(count(a), 2);
    EXPECT_EQ(count(b), 1);

    // Without a flush the touch writes in the caller again.
    touch_memories(db, std::vector<std::int64_t>{b});
    EXPECT_EQ(count(b), 2);
  }
}

// A batch that fails for another reason than the lock is dropped; the next
// one is written.
TEST(BackgroundAccessFlush, AFailedBatchIsDropped) {
  SearchDb d;
  const auto a = d.add({.title = "a"});
  const auto count = [&] {
    return d.scalar("SELECT access_count FROM memories WHERE id = " + std::to_string(a));
  };
  d.exec("CREATE TRIGGER refuse BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'no'); END");
  {
    const BackgroundAccessFlush flush(d.t.db);
    touch_memories(*d.t.db, std::vector<std::int64_t>{a});
  }
  EXPECT_EQ(count(), 0);
  d.exec("DROP TRIGGER refuse");
  {
    const BackgroundAccessFlush flush(d.t.db);
    touch_memories(*d.t.db, std::vector<std::int64_t>{a});
  }
  EXPECT_EQ(count(), 1);
}

}  // namespace access_flush_test
}  // namespace ormelk::search
