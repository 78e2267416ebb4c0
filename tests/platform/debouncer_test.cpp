/*
 * Drives a debouncer with made-up time points and then a threaded notifier against a real folder.
 * The first tests never sleep: they pass an offset from `t0` to `touch` and `take_due`, so each
 * deadline can be checked to the millisecond. A touch restarts a path's 200 ms quiet time, and
 * `take_due` hands out what is due by the given time. The notifier tests instead use real files
 * and wait for a callback.
 */
#include "platform/debouncer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/error.hpp"
#include "support/temp_dir.hpp"

namespace {

using ormelk::platform::DebouncedEvent;
using ormelk::platform::DebouncedKind;
using ormelk::platform::Debouncer;
using namespace std::chrono_literals;
using Clock = Debouncer::Clock;

std::vector<std::string> names(const std::vector<DebouncedEvent>& events, DebouncedKind kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == kind) out.push_back(e.path.string());
  }
  return out;
}

TEST(Debouncer, SettlesAfterQuietTimeAndForgetsThePath) {
  Debouncer d(200ms);
  Clock::time_point t0{};
  EXPECT_FALSE(d.next_deadline());
  d.touch("/a", t0);
  d.touch("/a", t0 + 50ms);
  ASSERT_TRUE(d.next_deadline());
  EXPECT_TRUE(d.take_due(t0 + 199ms).empty());
  // The second touch moved the deadline to 50 + 200 = 250 ms, and a path is due at exactly that
  // time, not only after it.
  auto due = d.take_due(t0 + 250ms);
  EXPECT_EQ(names(due, DebouncedKind::Settled), std::vector<std::string>{"/a"});
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(d.take_due(t0 + 1000ms).empty());
}

// A path marked as seen shorter says so when it settles, that once; a mark
// on a path that is not pending is dropped.
TEST(Debouncer, SettledPathTellsItWasSeenShorter) {
  Debouncer d(200ms);
  Clock::time_point t0{};
  d.shrunk("/b");  // not pending: dropped
  d.touch("/a", t0);
  d.touch("/b", t0);
  d.shrunk("/a");
  EXPECT_TRUE(d.take_due(t0 + 10ms).empty());
  d.touch("/a", t0 + 20ms);
  // The later touch at 20 ms moves `/a` to 220 ms but keeps its mark, so both paths are due at 300
  // ms.
  auto due = d.take_due(t0 + 300ms);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].path, "/a");
  EXPECT_TRUE(due[0].shrunk);
  EXPECT_EQ(due[1].path, "/b");
  EXPECT_FALSE(due[1].shrunk);
  // The first settling used up the mark, so a new round for the same path starts without it.
  d.touch("/a", t0 + 400ms);
  due = d.take_due(t0 + 700ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_FALSE(due[0].shrunk);
}

TEST(Debouncer, SteadyWritesGiveOnlyContinuingUntilTheWriterPauses) {
  Debouncer d(200ms);
  Clock::time_point t0{};
  std::vector<DebouncedEvent> all;
  // A write every 100 ms for two seconds, ticking whenever a deadline is due.
  for (int i = 0; i <= 20; ++i) {
    Clock::time_point now = t0 + i * 100ms;
    d.touch("/f", now);
    // 99 ms after a write is always short of the 200 ms quiet time, so whatever comes out here
    // must be `Continuing`.
    auto due = d.take_due(now + 99ms);
    all.insert(all.end(), due.begin(), due.end());
  }
  EXPECT_TRUE(names(all, DebouncedKind::Settled).empty());
  EXPECT_FALSE(names(all, DebouncedKind::Continuing).empty());
  // The last write was at 2000 ms: settled once the quiet time has passed.
  auto deadline = d.next_deadline();
  ASSERT_TRUE(deadline);
  // Only an upper bound is checked, since a `Continuing` report may be due before the path
  // settles.
  EXPECT_LE(*deadline, t0 + 2200ms);
  EXPECT_TRUE(names(d.take_due(t0 + 2199ms), DebouncedKind::Settled).empty());
  EXPECT_EQ(names(d.take_due(t0 + 2200ms), DebouncedKind::Settled), std::vector<std::string>{"/f"});
}

TEST(Debouncer, PathsAreTimedSeparatelyAndDeliveredTogetherWhenDue) {
  Debouncer d(200ms);
  Clock::time_point t0{};
  d.touch("/b", t0);
  d.touch("/a", t0 + 10ms);
  d.touch("/c", t0 + 150ms);
  EXPECT_EQ(*d.next_deadline(), t0 + 200ms);
  auto due = d.take_due(t0 + 210ms);
  // The order is by path, not by deadline: `/b` was due at 200 ms and `/a` at 210 ms, yet `/a`
  // comes first.
  EXPECT_EQ(names(due, DebouncedKind::Settled), (std::vector<std::string>{"/a", "/b"}));
  // `/c` was touched at 150 ms, so it stays pending until 350 ms.
  EXPECT_EQ(*d.next_deadline(), t0 + 350ms);
}

// The threaded notifier: a change below a watched root comes out once as a
// settled path after the writer stops.
TEST(DebouncedNotifier, ReportsSettledChangesOnItsThread) {
  ormelk::testing::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> settled;
  ormelk::platform::DebouncedNotifier notifier(50ms, [&](ormelk::platform::NotifierReport report) {
    if (auto* events = std::get_if<std::vector<DebouncedEvent>>(&report)) {
      // The callback runs on the notifier's thread, so `settled` is only touched under `m`.
      std::lock_guard lock(m);
      for (const auto& e : *events) {
        if (e.kind == DebouncedKind::Settled) settled.push_back(e.path.filename().string());
      }
      cv.notify_all();
    }
  });
  notifier.watch(dir.path());
  for (int i = 0; i < 5; ++i) {
    ormelk::testing::write_file(dir / "s.jsonl", std::string(i + 1, 'x'));
  }
  std::unique_lock lock(m);
  // The predicate also covers a report that arrived before the wait began.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !settled.empty(); }));
  EXPECT_EQ(settled, std::vector<std::string>{"s.jsonl"});
}

TEST(DebouncedNotifier, WatchOfAMissingFolderFails) {
  ormelk::testing::TempDir dir;
  ormelk::platform::DebouncedNotifier notifier(50ms, [](ormelk::platform::NotifierReport) {});
  try {
    notifier.watch(dir / "missing");
    FAIL() << "watch of a missing folder succeeded";
  } catch (const ormelk::base::ServiceError& e) {
    EXPECT_NE(e.message().find("missing"), std::string::npos) << e.message();
  }
}

}  // namespace
