// Waiting for a lock that another connection holds: the long wait outlasts
// the ordinary busy timeout's holder, logs once per waiting statement, and
// is skipped by best-effort writes.
#include "db/busy_wait.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_db.hpp"

namespace ormelk::db {
namespace {

using test::TempDatabase;

TEST(BusyWait, LongWaitOutlastsTheHolderUnlessTheWriteIsBestEffort) {
  TempDatabase t;
  auto guard = lock_connection(*t.db);
  wait_long_when_busy(guard.connection());
  const struct {
    const char* name;
    bool best_effort;
    bool written;  // else refused as busy while the other holds the lock
    std::size_t log_lines;
  } cases[] = {
      {"waits", false, true, 1},
      {"best effort", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SQLite::Database other(t.db->path.string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    // Gives the lock back a moment after the write has started waiting.
    std::thread holder([&other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      other.exec("ROLLBACK");
    });
    ::testing::internal::CaptureStderr();
    bool written = false;
    int code = 0;
    try {
      std::optional<NoLongBusyWait> best_effort;
      if (c.best_effort) best_effort.emplace();
      guard->exec("UPDATE memory_settings SET total_memories_extracted = 7");
      written = true;
    } catch (const SQLite::Exception& e) {
      code = e.getErrorCode() & 0xff;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    holder.join();
    EXPECT_EQ(written, c.written);
    if (!c.written) {
      EXPECT_EQ(code, SQLITE_BUSY);
    }
    std::size_t lines = 0;
    for (std::size_t at = 0;
         (at = err.find("Database is locked by another process; waiting up to 30 s for it", at)) !=
         std::string::npos;
         ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, c.log_lines) << err;
  }
}

// A database whose schema is current opens while another connection holds
// the write lock: opening writes nothing then.
TEST(OpenDatabase, CurrentDatabaseOpensUnderAnotherWriter) {
  TempDatabase t;
  {
    auto guard = lock_connection(*t.db);
    guard->exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
        "('p', 'p', '/p', 'x', 'x')");
  }
  SQLite::Database other(t.db->path.string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE projects SET name = 'q'");
  auto again = open_database(t.db->path);
  auto guard = lock_connection(*again);
  EXPECT_EQ(test::column0(guard.connection(), "SELECT name FROM projects"),
            std::vector<std::string>{"p"});
  other.exec("ROLLBACK");
}

}  // namespace
}  // namespace ormelk::db
