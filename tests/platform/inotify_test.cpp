/*
 * Runs an inotify-based notifier against real temporary folders and checks which paths it reports.
 * Each test sets up a tree, calls `watch_recursive`, changes files, and then gathers batches
 * through `collect_until`, which polls the notifier's descriptor and merges what `read_pending`
 * returns. Where a test expects silence, it either drains for a fixed time or writes a marker file
 * and waits for that. Watches are kept up to date while batches are read, so several tests must
 * read the event of a folder change before they write below that folder.
 */
#include "platform/inotify.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include "base/error.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ormelk::platform::InotifyBatch;
using ormelk::platform::InotifyNotifier;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

// Reads batches until `done` holds for what was collected, or 10 s pass.
struct Collected {
  // Sets, because the same path can turn up in several batches.
  std::set<fs::path> changed;
  std::set<fs::path> shrunk;
  bool overflow = false;
};

// Returns what was gathered even when the limit passes first, so callers must still check the
// result. `done` is tested before the first read and then after each batch or 50 ms wait.
Collected collect_until(InotifyNotifier& n, const std::function<bool(const Collected&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Collected c;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done(c) && std::chrono::steady_clock::now() < end) {
    pollfd p{n.fd(), POLLIN, 0};
    // A time-out or an interrupted poll goes back to the loop condition, so the limit holds even
    // when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    InotifyBatch b = n.read_pending();
    c.changed.insert(b.changed.begin(), b.changed.end());
    c.shrunk.insert(b.shrunk.begin(), b.shrunk.end());
    c.overflow = c.overflow || b.overflow;
  }
  return c;
}

// Drains whatever arrives within a short grace period.
Collected drain(InotifyNotifier& n) {
  // The condition never holds, so this reads for the full 300 ms.
  return collect_until(
      n, [](const Collected&) { return false; }, std::chrono::milliseconds(300));
}

// The path is captured by value because the returned lambda outlives the argument.
auto has(const fs::path& p) {
  return [p](const Collected& c) { return c.changed.count(p) > 0; };
}

TEST(InotifyNotifier, ReportsFilesAtAnyDepthAndFoldersCreatedLater) {
  TempDir root;
  fs::create_directories(root / "a/b");
  InotifyNotifier n;
  n.watch_recursive(root.path());
  // The root, `a` and `a/b` have one watch each.
  EXPECT_EQ(n.watch_count(), 3u);

  write_file(root / "a/b/deep.jsonl", "x\n");
  EXPECT_TRUE(
      collect_until(n, has(root / "a/b/deep.jsonl")).changed.count(root / "a/b/deep.jsonl"));

  // A folder created now gets its own watch; what is written into it is seen.
  fs::create_directories(root / "new");
  // Waiting for the folder's own report makes sure its creation has been read before the file is
  // written into it.
  collect_until(n, has(root / "new"));
  write_file(root / "new/s.jsonl", "y\n");
  EXPECT_TRUE(collect_until(n, has(root / "new/s.jsonl")).changed.count(root / "new/s.jsonl"));
}

TEST(InotifyNotifier, MovedInFolderIsWatchedAndItsFilesAreOffered) {
  TempDir root;
  TempDir outside;
  fs::create_directories(outside / "proj/sub");
  write_file(outside / "proj/one.jsonl", "1\n");
  write_file(outside / "proj/sub/two.jsonl", "2\n");
  InotifyNotifier n;
  n.watch_recursive(root.path());

  // A rename raises one event for the folder and none for the files inside, so they can only be
  // reported if the notifier looks into the folder itself.
  fs::rename(outside / "proj", root / "proj");
  auto c = collect_until(n, [&](const Collected& c) {
    return c.changed.count(root / "proj/one.jsonl") && c.changed.count(root / "proj/sub/two.jsonl");
  });
  EXPECT_TRUE(c.changed.count(root / "proj/one.jsonl"));
  EXPECT_TRUE(c.changed.count(root / "proj/sub/two.jsonl"));

  // Later writes below the moved-in tree come with their new paths.
  write_file(root / "proj/sub/three.jsonl", "3\n");
  EXPECT_TRUE(collect_until(n, has(root / "proj/sub/three.jsonl"))
                  .changed.count(root / "proj/sub/three.jsonl"));
}

TEST(InotifyNotifier, FolderRenamedInsideTheTreeReportsUnderItsNewName) {
  TempDir root;
  fs::create_directories(root / "old/inner");
  InotifyNotifier n;
  n.watch_recursive(root.path());
  fs::rename(root / "old", root / "renamed");
  // The move has to be read before the write below, or the notifier would not yet know the new
  // name.
  drain(n);
  write_file(root / "renamed/inner/f.jsonl", "x\n");
  auto c = collect_until(n, has(root / "renamed/inner/f.jsonl"));
  EXPECT_TRUE(c.changed.count(root / "renamed/inner/f.jsonl"));
  EXPECT_FALSE(c.changed.count(root / "old/inner/f.jsonl"));
}

TEST(InotifyNotifier, FolderMovedOutIsNoLongerReported) {
  TempDir root;
  TempDir outside;
  fs::create_directories(root / "gone");
  InotifyNotifier n;
  n.watch_recursive(root.path());
  fs::rename(root / "gone", outside / "gone");
  drain(n);
  EXPECT_EQ(n.watch_count(), 1u);
  write_file(outside / "gone/f.jsonl", "x\n");
  // inotify queues events in order, so once the marker is seen, an event for the earlier write
  // outside would have been seen too.
  write_file(root / "marker", "m");
  auto c = collect_until(n, has(root / "marker"));
  EXPECT_FALSE(c.changed.count(root / "gone/f.jsonl"));
}

TEST(InotifyNotifier, SymlinkedFoldersAreNotFollowed) {
  TempDir root;
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), root / "link");
  InotifyNotifier n;
  n.watch_recursive(root.path());
  EXPECT_EQ(n.watch_count(), 1u);
  // A symlink to a folder created later is not followed either.
  fs::create_directory_symlink(elsewhere.path(), root / "link2");
  drain(n);
  EXPECT_EQ(n.watch_count(), 1u);
  write_file(elsewhere / "f.jsonl", "x\n");
  write_file(root / "marker", "m");
  auto c = collect_until(n, has(root / "marker"));
  // A followed link would report the file under the link's path, so both link names are checked.
  EXPECT_FALSE(c.changed.count(root / "link/f.jsonl"));
  EXPECT_FALSE(c.changed.count(root / "link2/f.jsonl"));
}

TEST(InotifyNotifier, OwnReadsAreSilent) {
  TempDir root;
  // Written before the watch starts, so this write raises no event of its own.
  write_file(root / "s.jsonl", "line\n");
  InotifyNotifier n;
  n.watch_recursive(root.path());
  for (int i = 0; i < 3; ++i) {
    // Opening, reading and closing for read must not count as a change, or a program that reads a
    // file on each report would trigger itself again.
    std::ifstream in(root / "s.jsonl");
    std::string s;
    std::getline(in, s);
  }
  EXPECT_TRUE(drain(n).changed.empty());
}

// A file found shorter at a write than at the write before is named; one
// that grows is not, nor one made anew at the path.
TEST(InotifyNotifier, FileFoundShorterAtAWriteIsNamed) {
  TempDir root;
  InotifyNotifier n;
  n.watch_recursive(root.path());
  const fs::path f = root / "s.jsonl";
  struct Step {
    const char* name;
    std::function<void()> change;
    bool shrunk;
  };
  const Step steps[] = {
      {"written", [&] { write_file(f, std::string(100, 'a')); }, false},
      {"appended", [&] { std::ofstream(f, std::ios::app) << std::string(50, 'b'); }, false},
      {"truncated and partly written again", [&] { write_file(f, std::string(10, 'c')); }, true},
      {"written on", [&] { std::ofstream(f, std::ios::app) << std::string(500, 'd'); }, false},
      {"removed and made anew, shorter",
       [&] {
         fs::remove(f);
         write_file(f, std::string(5, 'e'));
       },
       false},
  };
  // The steps build on each other with one notifier: the length goes 100, 150, 10, 510, then 5 in
  // a new file. Only 150 to 10 counts as shrunk; 510 to 5 does not, because the file was removed
  // in between.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    Collected c = collect_until(n, has(f));
    EXPECT_TRUE(c.changed.count(f));
    EXPECT_EQ(c.shrunk.count(f) > 0, step.shrunk);
  }
}

TEST(InotifyNotifier, OverflowIsReportedAndNewFoldersAreRecovered) {
  TempDir root;
  InotifyNotifier n;
  n.watch_recursive(root.path());
  // Queue more events than the kernel keeps without reading any of them.
  int limit = 16384;
  // If the file cannot be opened, `limit` keeps its value of 16384.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 200000) GTEST_SKIP() << "max_queued_events too large to overflow: " << limit;
  fs::create_directories(root / "many");
  // Two events per file are enough to pass the limit: for 16384 this makes 8292 files, so 16584
  // events.
  for (int i = 0; i < limit / 2 + 100; ++i) {
    write_file(root / ("f" + std::to_string(i)), "x");
  }
  // This folder's creation is lost in the overflow; its watch comes from the
  // rescan, which offers what it holds.
  fs::create_directories(root / "late");
  write_file(root / "late/s.jsonl", "x\n");
  auto c = collect_until(
      n, [&](const Collected& c) { return c.overflow && c.changed.count(root / "late/s.jsonl"); });
  ASSERT_TRUE(c.overflow);
  EXPECT_TRUE(c.changed.count(root / "late/s.jsonl"));
  // The rescan could have found the first file without a watch; a later write is only seen if the
  // folder is watched now.
  write_file(root / "late/after.jsonl", "y\n");
  EXPECT_TRUE(
      collect_until(n, has(root / "late/after.jsonl")).changed.count(root / "late/after.jsonl"));
}

TEST(InotifyNotifier, WatchErrorsHaveClearTexts) {
  // `ENOSPC` is what inotify returns when the user's watch limit is reached, not only when a disk
  // is full, so the text has to name the setting.
  EXPECT_NE(ormelk::platform::inotify_watch_error_text(ENOSPC, "/r").find("max_user_watches"),
            std::string::npos);
  TempDir root;
  InotifyNotifier n;
  try {
    n.watch_recursive(root / "missing");
    FAIL() << "no error for a missing root";
  } catch (const ormelk::base::ServiceError& e) {
    EXPECT_EQ(e.kind(), ormelk::base::ErrorKind::Watcher);
    EXPECT_NE(e.message().find("missing"), std::string::npos);
  }
}

}  // namespace
