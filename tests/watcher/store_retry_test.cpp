// A store that failed for a cause that passes is tried again by the running
// watcher, so the transcript is stored without being touched again: the
// writer's lock held by another connection, and a full disk (a small file
// system in a mount namespace of this test's own). Each failure is told to
// the clients as a watcher error, on the full and on the incremental path.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "db/database.hpp"
#include "ingest_support.hpp"
#include "runtime/runtime.hpp"
#include "support/stderr_tap.hpp"
#include "watcher/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormelk::testing::watch;
using ormelk::testing::read_file;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;
namespace model = ormelk::model;
namespace watcher = ormelk::watcher;
using namespace std::chrono_literals;

// Short delays keep the test quick; the waits below are for events.
constexpr watcher::RetryDelays kQuickRetries{50ms, 400ms, 40};

// The watcher errors among the events recorded so far that carry `text`.
bool has_store_error(EventLog& log, std::vector<model::AppEvent>& seen, const std::string& text) {
  for (auto& e : log.take()) seen.push_back(std::move(e));
  for (const auto& e : seen) {
    const auto* error = std::get_if<model::WatcherError>(&e);
    if (error && error->error.rfind("Failed to store session: ", 0) == 0 &&
        error->error.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::uint64_t stored_count(const ormelk::db::Database& db, const std::string& session_id) {
  auto guard = ormelk::db::lock_reader(db);
  SQLite::Statement s(guard.connection(), "SELECT message_count FROM sessions WHERE id = ?");
  s.bind(1, session_id);
  return s.executeStep() ? static_cast<std::uint64_t>(s.getColumn(0).getInt64()) : 0;
}

enum class Path { Full, Incremental };

class LockedWriter : public ::testing::TestWithParam<Path> {
 protected:
  LockedWriter() : store_(StoreKind::Db) {
    project_ = tmp_.path() / "projects" / kProjectFolder;
    fs::create_directories(project_);
    ormelk::config::Config config;
    config.watch = {{tmp_.path() / "projects", "claude_code", true}};
    handle_ = rt_.block_on(
        watcher::start_file_watcher(config, store_.store(), events_.sender(), {}, kQuickRetries));
  }
  ~LockedWriter() override {
    handle_.stop();
    rt_.shutdown();
  }

  TempDir tmp_;
  fs::path project_;
  ormelk::runtime::Runtime rt_{2};
  TestStore store_;
  EventLog events_;
  watcher::WatcherHandle handle_;
};

TEST_P(LockedWriter, AStoreKeptOutByAnotherConnectionsLockIsStoredOnceTheLockIsGone) {
  const fs::path file = project_ / (std::string(kSmallSession) + ".jsonl");
  const std::string text = read_file(fixture_folder() / file.filename());
  if (GetParam() == Path::Incremental) {
    write_file(file, text);
    ASSERT_TRUE(eventually([&] { return stored_count(*store_.database(), kSmallSession) > 0; }));
  }
  const std::uint64_t before = stored_count(*store_.database(), kSmallSession);

  SQLite::Database other(store_.database()->path.string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN EXCLUSIVE");
  if (GetParam() == Path::Incremental) {
    append_file(file, user_record(kSmallSession, 1) + "\n");
  } else {
    write_file(file, text);
  }
  std::vector<model::AppEvent> seen;
  ASSERT_TRUE(eventually([&] { return has_store_error(events_, seen, "database is locked"); }));
  EXPECT_EQ(stored_count(*store_.database(), kSmallSession), before);

  other.exec("COMMIT");
  EXPECT_TRUE(eventually([&] { return stored_count(*store_.database(), kSmallSession) > before; }));
  EXPECT_EQ(stored_count(*store_.database(), kSmallSession), parsed_count(file));
}

INSTANTIATE_TEST_SUITE_P(Paths, LockedWriter, ::testing::Values(Path::Full, Path::Incremental));

// Each try that fails again comes after a longer delay, up to the longest;
// after the last try the path is given up, and a later failure starts
// afresh.
TEST(StoreRetries, DelaysGrowUpToTheLongestAndTheTriesEnd) {
  ormelk::testing::StderrTap log;
  ormelk::runtime::Runtime rt(2);
  auto retries =
      std::make_shared<watcher::StoreRetries>(rt.executor(), watcher::RetryDelays{1ms, 4ms, 4});
  const fs::path path = "/t/a.jsonl";
  std::atomic<int> submitted{0};
  retries->bind([&](const fs::path& p) {
    ++submitted;
    retries->failed(p);  // every try fails again
  });
  retries->failed(path);
  ASSERT_TRUE(log.wait_for("Gave up storing /t/a.jsonl after 4 tries")) << log.text();
  EXPECT_EQ(submitted.load(), 4);
  const std::string text = log.text();
  for (const char* line : {"in 1 ms (try 1 of 4)", "in 2 ms (try 2 of 4)", "in 4 ms (try 3 of 4)",
                           "in 4 ms (try 4 of 4)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }

  // Given up, the path starts afresh.
  retries->bind([&](const fs::path&) { ++submitted; });
  retries->failed(path);
  EXPECT_TRUE(eventually([&] { return submitted.load() == 5; }));
  retries->done(path);
  rt.shutdown();
}

// A tmpfs of `bytes` at a fresh folder, in a mount namespace that only this
// thread and the threads it starts afterwards see. Empty when the namespace
// can't be made (not privileged).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::size_t bytes) {
    if (unshare(CLONE_NEWNS) != 0) {
      why_not_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir_.path().c_str(), "tmpfs", 0,
              ("size=" + std::to_string(bytes)).c_str()) != 0) {
      why_not_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const fs::path& path() const { return dir_.path(); }

  // Writes `to` until the file system has no room left.
  static void fill(const fs::path& to) {
    std::ofstream out(to, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

class FullDisk : public ::testing::TestWithParam<Path> {
 protected:
  FullDisk() : disk_(32 * 1024 * 1024) {}
  ~FullDisk() override {
    handle_.stop();
    rt_.reset();
  }

  SmallFileSystem disk_;  // first: the runtime's threads must see its mount
  TempDir tmp_;
  std::unique_ptr<ormelk::runtime::Runtime> rt_;
  EventLog events_;
  watcher::WatcherHandle handle_;
};

TEST_P(FullDisk, AStoreThatFoundTheDiskFullIsStoredOnceThereIsRoomAgain) {
  if (!disk_.mounted()) GTEST_SKIP() << "no mount namespace of our own: " << disk_.why_not();
  rt_ = std::make_unique<ormelk::runtime::Runtime>(2);
  auto database = ormelk::db::open_database(disk_.path() / "dovra.db");
  const fs::path project = tmp_.path() / "projects" / kProjectFolder;
  fs::create_directories(project);
  ormelk::config::Config config;
  config.watch = {{tmp_.path() / "projects", "claude_code", true}};
  handle_ = rt_->block_on(watcher::start_file_watcher(
      config, ormelk::store::SessionStore::db(database), events_.sender(), {}, kQuickRetries));

  const fs::path file = project / (std::string(kMidSession) + ".jsonl");
  const std::string text = read_file(fixture_folder() / file.filename());
  // Enough rows that the store needs more room than the write-ahead log
  // holds already (a log that was checkpointed is written again from its
  // start).
  std::string appended;
  for (int i = 0; i < 4000; ++i) appended += user_record(kMidSession, i) + "\n";
  if (GetParam() == Path::Incremental) {
    write_file(file, text);
    ASSERT_TRUE(eventually([&] { return stored_count(*database, kMidSession) > 0; }));
  }
  const std::uint64_t before = stored_count(*database, kMidSession);

  const fs::path filler = disk_.path() / "filler";
  SmallFileSystem::fill(filler);
  if (GetParam() == Path::Incremental) {
    append_file(file, appended);
  } else {
    write_file(file, text + appended);
  }
  std::vector<model::AppEvent> seen;
  ASSERT_TRUE(eventually([&] { return has_store_error(events_, seen, "full"); }));
  EXPECT_EQ(stored_count(*database, kMidSession), before);

  fs::remove(filler);
  EXPECT_TRUE(eventually([&] { return stored_count(*database, kMidSession) > before; }));
  EXPECT_EQ(stored_count(*database, kMidSession), parsed_count(file));
}

INSTANTIATE_TEST_SUITE_P(Paths, FullDisk, ::testing::Values(Path::Full, Path::Incremental));

}  // namespace
