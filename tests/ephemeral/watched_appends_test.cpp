// The in-memory store's cap per session through the watcher: appends to a
// watched transcript, parsed whole or read in pieces, leave the session with
// what a full parse of the same file leaves, its last messages up to the cap
// and a count of all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "watcher/file_event.hpp"
#include "watcher/state.hpp"

namespace ormelk::testing::watched_appends {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCap = 50;
constexpr const char* kSession = "3f9c2d1e-7a4b-4c8d-9e0f-1a2b3c4d5e6f";

// `n` user records numbered from `first`, each a message of its own.
std::string user_records(int first, int n) {
  std::string out;
  for (int k = first; k < first + n; ++k) {
    out += "{\"type\":\"user\",\"sessionId\":\"" + std::string(kSession) + "\",\"uuid\":\"u-" +
           std::to_string(k) + "\",\"timestamp\":\"2026-02-10T22:00:0" + std::to_string(k % 10) +
           ".000Z\",\"message\":{\"role\":\"user\",\"content\":\"question " + std::to_string(k) +
           "\"}}\n";
  }
  return out;
}

struct Watched {
  std::shared_ptr<ephemeral::EphemeralStore> memory;
  watcher::SharedWatcherState state;
};

Watched watch(const fs::path& root, watcher::PieceLimits limits) {
  Watched out;
  out.memory = std::make_shared<ephemeral::EphemeralStore>(10, kCap);
  watcher::WatcherState state;
  state.watch_roots[root.string()] = watcher::WatchRoot{root, "claude_code"};
  state.store = store::SessionStore::ephemeral(out.memory);
  state.app_events = [](model::SharedAppEvent) {};
  state.piece_limits = limits;
  out.state = std::make_shared<const watcher::WatcherState>(std::move(state));
  return out;
}

TEST(WatchedAppends, KeepTheCapAsAFullParseDoes) {
  struct Case {
    const char* name;
    watcher::PieceLimits limits;
    int first;                 // lines of the transcript's first store
    std::vector<int> appends;  // lines per append
  };
  const Case cases[] = {
      {"appends parsed whole", {}, 100, {400, 400, 400, 400, 400}},
      {"appends read in pieces", {0, 4093}, 100, {400, 400, 400, 400, 400}},
      {"a large append in pieces", {0, 64 << 10}, 100, {5000}},
      {"appends filling the cap", {}, 10, {20, 30, 5}},
      {"appends in pieces filling the cap", {0, 4093}, 10, {20, 30, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp / "projects";
    const fs::path file = root / "-home-user-cap" / (std::string(kSession) + ".jsonl");
    fs::create_directories(file.parent_path());
    runtime::Runtime rt{2};
    const Watched watched = watch(root, c.limits);

    std::string text = user_records(0, c.first);
    write_file(file, text);
    rt.block_on(watcher::process_file_event(file, watched.state));
    int lines = c.first;
    for (int n : c.appends) {
      text += user_records(lines, n);
      lines += n;
      write_file(file, text);
      rt.block_on(watcher::process_file_event(file, watched.state));

      const auto session = watched.memory->get_ephemeral_session(kSession);
      ASSERT_TRUE(session);
      EXPECT_EQ(session->message_count, static_cast<std::uint64_t>(lines));
      EXPECT_EQ(session->file_size, text.size());
      const auto kept = watched.memory->get_ephemeral_messages(kSession);
      const int expected = std::min(lines, static_cast<int>(kCap));
      ASSERT_EQ(kept.size(), static_cast<std::size_t>(expected));
      EXPECT_EQ(kept.front().sequence_num, lines - expected);
      EXPECT_EQ(kept.back().sequence_num, lines - 1);
      EXPECT_EQ(kept.back().content_preview, "question " + std::to_string(lines - 1));
    }

    // A fresh store of the whole file keeps the same messages.
    const Watched fresh = watch(root, {});
    rt.block_on(watcher::process_file_event(file, fresh.state));
    EXPECT_EQ(watched.memory->get_ephemeral_messages(kSession),
              fresh.memory->get_ephemeral_messages(kSession));
    const auto a = watched.memory->ephemeral_session_state(kSession);
    const auto b = fresh.memory->ephemeral_session_state(kSession);
    EXPECT_EQ(a.file_size, b.file_size);
    EXPECT_EQ(a.message_count, b.message_count);
    EXPECT_EQ(a.max_sequence, b.max_sequence);
  }
}

}  // namespace
}  // namespace ormelk::testing::watched_appends
