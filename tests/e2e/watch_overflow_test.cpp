// Transcripts created while the service cannot read its file events (it is
// stopped with SIGSTOP) overflow the kernel's event queue; the rescan that
// follows takes in every transcript it finds, not only the stored ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace watch_overflow_test {

namespace fs = std::filesystem;
using ormelk::testing::ChildProcess;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

// The kernel's bound on queued events of one inotify instance.
int max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  // Stays 0 if the file cannot be opened, which the test answers by skipping.
  int n = 0;
  in >> n;
  return n;
}

std::int64_t stored_sessions(const fs::path& db) {
  try {
    // Read-only opening does not create a missing file; it throws instead. Each call opens its own
    // connection and so counts what is committed at that moment.
    SQLite::Database c(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement count(c, "SELECT COUNT(*) FROM sessions");
    return count.executeStep() ? count.getColumn(0).getInt64() : 0;
  } catch (const std::exception&) {
    // A database that cannot be read yet counts as empty, so the caller goes on polling.
    return 0;
  }
}

TEST(WatchOverflow, EveryTranscriptCreatedDuringTheOverflowIsStored) {
  const int queued = max_queued_events();
  // The upper bound limits the work: a queue of 100000 already means 50200 files.
  if (queued <= 0 || queued > 100000) GTEST_SKIP() << "max_queued_events is " << queued;
  // Each new file queues at least two events (its creation and its write).
  const int files = queued / 2 + 200;

  TempDir home;
  const fs::path root = home.path() / "transcripts";
  const fs::path folder = root / "-home-u-burst";
  fs::create_directories(folder);
  const fs::path config = home.path() / "config.toml";
  const int port = ormelk::testing::free_port();
  write_file(config, fmt::format("data_dir = \"{}\"\n[server]\nport = {}\nmdns_enabled = false\n"
                                 "[[watch]]\npath = \"{}\"\nparser = \"claude_code\"\n"
                                 "enabled = true\n",
                                 (home.path() / "data").string(), port, root.string()));
  ChildProcess service(
      {ORMELK_BINARY, "-c", config.string()},
      {{"HOME", home.path().string()}, {"DOVRA_LOG", "ormelk=info"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(ormelk::testing::wait_for_http(port));
  // The watcher has to be running before the stop, or the files could be found by its first scan
  // without any overflow.
  ASSERT_TRUE(service.wait_for_stderr("File watcher started"));

  service.signal(SIGSTOP);
  // With a queue of 16384, files is 8392, which makes at least 16784 events, 400 more than fit.
  for (int i = 0; i < files; ++i) {
    // The padding to 12 digits keeps each id in UUID form, and the counter makes it a session of
    // its own: 7 ends in 000000000007.
    const std::string id = fmt::format("e0000000-0000-4000-8000-{:012}", i);
    write_file(folder / (id + ".jsonl"),
               R"({"type":"user","uuid":"u1","timestamp":"2026-02-10T22:00:00.000Z",)"
               R"("message":{"role":"user","content":"question )" +
                   std::to_string(i) + "\"}}\n");
  }
  service.signal(SIGCONT);
  // Shows that the queue did overflow; without this line the sessions could have been stored from
  // ordinary events.
  ASSERT_TRUE(service.wait_for_stderr("File event queue overflowed", std::chrono::seconds(60)));

  const fs::path db = home.path() / "data" / "dovra.db";
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::int64_t stored = 0;
  while (std::chrono::steady_clock::now() < end) {
    stored = stored_sessions(db);
    // Leaves the loop on a surplus too; the equality check after it then fails for too many
    // sessions as well as too few.
    if (stored >= files) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(stored, files);
  service.signal(SIGINT);
  // A timeout gives an empty optional, which differs from 0 and fails here.
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), std::optional<int>(0));
}

}  // namespace watch_overflow_test
