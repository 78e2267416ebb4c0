// Whether a stored session still describes its transcript: a second save
// that lands while the first one is parsed, replacements of the same length,
// and rows stored by an older version without a mark, against both stores.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "ingest_support.hpp"
#include "runtime/runtime.hpp"
#include "watcher/file_event.hpp"
#include "watcher/full_parse.hpp"

namespace file_identity_test {

namespace fs = std::filesystem;
using namespace ormelk::testing::watch;
using ormelk::testing::read_file;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;
namespace watcher = ormelk::watcher;

// The file's birth time, when the file system keeps one.
std::optional<std::int64_t> birth_ns(const fs::path& file) {
  struct statx stx {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &stx) != 0) return std::nullopt;
  if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
  return stx.stx_btime.tv_sec * 1'000'000'000ll + stx.stx_btime.tv_nsec;
}

// Waits until a file made now gets a birth time other than `file`'s (the
// file system's clock moves in ticks), so that a file made next is told
// apart by it. False when the file system keeps no birth time.
bool wait_for_a_later_birth_time(const fs::path& file) {
  const std::optional<std::int64_t> born = birth_ns(file);
  if (!born) return false;
  const fs::path probe = file.parent_path() / "probe.tmp";
  return eventually(
      [&] {
        write_file(probe, "");
        const std::optional<std::int64_t> now = birth_ns(probe);
        fs::remove(probe);
        return now && *now != *born;
      },
      std::chrono::seconds(10));
}

class FileIdentity : public ::testing::TestWithParam<StoreKind> {
 protected:
  FileIdentity() : store_(GetParam()) {
    root_ = tmp_.path() / "projects";
    project_ = root_ / kProjectFolder;
    fs::create_directories(project_);
    watcher::WatcherState state;
    state.watch_roots["root"] = {root_, "claude_code"};
    state.store = store_.store();
    state.app_events = events_.sender();
    state_ = std::make_shared<const watcher::WatcherState>(std::move(state));
  }

  void process(const fs::path& file) { rt_.block_on(watcher::process_file_event(file, state_)); }

  // Writes `bytes` beside the transcript and moves it over the transcript,
  // as an editor's save does.
  void save(const fs::path& file, const std::string& bytes) {
    write_file(project_ / "staged.tmp", bytes);
    fs::rename(project_ / "staged.tmp", file);
  }

  // The stored session is exactly `file` as it is now: `count` messages, all
  // of them with `word`, each range one whole record of the file, and its
  // size.
  void expect_stored_as(const fs::path& file, const std::string& id, std::size_t count,
                        const std::string& word) {
    auto stored = store_.read(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->message_count, count);
    ASSERT_EQ(stored->messages.size(), count);
    const std::string bytes = read_file(file);
    for (const auto& m : stored->messages) {
      EXPECT_NE(m.preview.value_or("").find(word + " question"), std::string::npos) << *m.preview;
      ASSERT_LE(m.byte_offset + m.byte_length, bytes.size());
      EXPECT_TRUE(m.byte_offset == 0 || bytes[m.byte_offset - 1] == '\n');
      const std::string range = bytes.substr(m.byte_offset, m.byte_length);
      EXPECT_TRUE(range.starts_with('{') && range.ends_with('}')) << range;
      EXPECT_NE(range.find(word + " question"), std::string::npos) << range;
    }
    EXPECT_EQ(stored->file_size, fs::file_size(file));
  }

  TempDir tmp_;
  fs::path root_;
  fs::path project_;
  ormelk::runtime::Runtime rt_{2};
  TestStore store_;
  EventLog events_;
  watcher::SharedWatcherState state_;
};

// A second save (temp file + rename) that lands after the first one was read
// and before it is stored: what is stored describes the file that was read,
// so the next change reads the second file whole instead of as an append.
TEST_P(FileIdentity, SecondSaveDuringTheParseIsReadWholeNext) {
  const std::string id = "f0000000-0000-4000-8000-000000000011";
  const fs::path file = project_ / (id + ".jsonl");
  save(file, records(id, 30, "firstsv1"));
  auto second_save = [&] { save(file, records(id, 40, "secondsv")); };
  auto first = watcher::parse_and_store_file(file, file.string(), id, "claude_code", store_.store(),
                                             events_.sender(), {}, second_save);
  ASSERT_EQ(rt_.block_on(std::move(first)).count, 30u);
  process(file);
  expect_stored_as(file, id, 40, "secondsv");
}

// How a stored transcript of about 15 KB is given other bytes of the same
// length, and whether that is seen (the session then holds the new text) or
// not (it keeps the stored one, as the README says).
TEST_P(FileIdentity, SameLengthReplacements) {
  constexpr int kLines = 80;
  using Replace = std::function<void(const fs::path&, const std::string&)>;
  const Replace saved = [&](const fs::path& file, const std::string& bytes) { save(file, bytes); };
  const Replace in_place = [](const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);  // same inode
    out << bytes;
  };
  const Replace truncated = [](const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);  // same inode
    out << bytes;
  };
  const Replace removed = [](const fs::path& file, const std::string& bytes) {
    fs::remove(file);
    write_file(file, bytes);  // often given the inode just freed
  };
  struct Case {
    const char* name;
    Replace replace;
    int edited_line;  // from 1
    bool seen;
    bool needs_birth_time = false;
  };
  const Case cases[] = {
      {"saved (temp + rename), early edit", saved, 2, true},
      {"removed and written again, early edit", removed, 2, true},
      {"overwritten in place, early edit", in_place, 2, true},
      {"truncated and written again, early edit", truncated, 2, true},
      {"overwritten in place, edit just before the end", in_place, kLines - 1, true},
      {"removed and written again, middle edit", removed, kLines / 2, true, true},
      {"saved (temp + rename), middle edit", saved, kLines / 2, true, true},
      {"overwritten in place, middle edit (not seen)", in_place, kLines / 2, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("f0000000-0000-4000-8000-0000000001{:02}", ++n);
    const fs::path file = project_ / (id + ".jsonl");
    const std::string old_text = records(id, kLines, "original");
    std::string new_text = old_text;
    const std::string line = records(id, 1, "original", c.edited_line);
    new_text.replace(new_text.find(line), line.size(), records(id, 1, "edited!!", c.edited_line));
    ASSERT_EQ(new_text.size(), old_text.size());
    ASSERT_GT(old_text.size(), 3 * 4096u);

    write_file(file, old_text);
    process(file);
    ASSERT_TRUE(store_.read(id));
    if (c.needs_birth_time && !wait_for_a_later_birth_time(file)) {
      GTEST_LOG_(INFO) << "skipped: the file system keeps no birth time";
      continue;
    }
    c.replace(file, new_text);
    ASSERT_EQ(read_file(file), new_text);
    process(file);
    auto after = store_.read(id);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->messages.size(), static_cast<std::size_t>(kLines));
    const std::string& text = after->messages[c.edited_line - 1].preview.value_or("");
    EXPECT_EQ(text.find("edited!! question") != std::string::npos, c.seen) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, FileIdentity,
                         ::testing::Values(StoreKind::Db, StoreKind::Ephemeral),
                         [](const auto& info) {
                           return info.param == StoreKind::Db ? "Db" : "Ephemeral";
                         });

// Rows of an older schema carry no mark, or one without its birth time and
// head hash: nothing vouches that their file still holds the stored bytes,
// so the next change reads the file whole, and from then on it has a mark.
TEST(FileIdentityOfOldRows, AreReadWholeAtTheirNextChange) {
  struct Case {
    const char* name;
    const char* forget;  // what the older version did not store
  };
  const Case cases[] = {
      {"no mark at all",
       "file_inode = NULL, file_birth_time = NULL, file_head_hash = NULL, file_tail_hash = NULL"},
      {"inode and tail hash only", "file_birth_time = NULL, file_head_hash = NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TestStore store(StoreKind::Db);
    EventLog events;
    const fs::path root = tmp / "projects";
    const fs::path project = root / kProjectFolder;
    fs::create_directories(project);
    watcher::WatcherState state;
    state.watch_roots["root"] = {root, "claude_code"};
    state.store = store.store();
    state.app_events = events.sender();
    auto shared = std::make_shared<const watcher::WatcherState>(std::move(state));
    ormelk::runtime::Runtime rt{2};
    auto process = [&](const fs::path& file) {
      rt.block_on(watcher::process_file_event(file, shared));
    };

    const std::string id = "f0000000-0000-4000-8000-000000000013";
    const fs::path file = project / (id + ".jsonl");
    write_file(file, records(id, 30, "oldrowss"));
    process(file);
    {
      ormelk::db::ConnectionGuard guard = ormelk::db::lock_connection(*store.database());
      guard.connection().exec(std::string("UPDATE sessions SET ") + c.forget);
    }
    // Replaced by a larger file (temp + rename) and then appended to.
    write_file(project / "staged.tmp", records(id, 37, "newfilee"));
    fs::rename(project / "staged.tmp", file);
    process(file);
    append_file(file, records(id, 1, "newfilee", 38));
    process(file);

    auto stored = store.read(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->message_count, 38u);
    ASSERT_EQ(stored->messages.size(), 38u);
    for (const auto& m : stored->messages) {
      EXPECT_NE(m.preview.value_or("").find("newfilee question"), std::string::npos) << *m.preview;
    }
    EXPECT_EQ(stored->file_size, fs::file_size(file));
  }
}

}  // namespace file_identity_test
