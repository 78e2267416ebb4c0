// Helpers of the watcher tests: a temporary watch root with the fixture
// transcripts, either store, and a read-back of what a session stored.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "ephemeral/store.hpp"
#include "model/events.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "watcher/full_parse.hpp"
#include "watcher/state.hpp"

namespace ormelk::testing::watch {

inline const char* kProjectFolder = "-home-USER-projects-spotter";
inline const char* kSmallSession = "55604662-cf2a-4331-851a-ec234028f8ca";
inline const char* kMidSession = "d6e0bada-1959-4eec-a9d2-0bfade768d8f";
inline const char* kBigSession = "4d5611e5-241a-462a-8d15-5122611a9569";

inline std::filesystem::path fixture_folder() {
  return std::filesystem::path(ORMELK_FIXTURES) / "transcripts" / kProjectFolder;
}

// How many messages the parser makes of a file's text, parsed whole.
inline std::uint64_t parsed_count(const std::filesystem::path& file) {
  auto r = watcher::parse_text("claude_code", read_file(file));
  return r ? r->parsed.messages.size() : 0;
}

// Copies the fixture project folder (sub-agent files included) to `to`,
// writable.
inline void copy_fixture_project(const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::copy(fixture_folder(), to, fs::copy_options::recursive);
  for (auto& e : fs::recursive_directory_iterator(to)) {
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
  }
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

inline void append_file(const std::filesystem::path& path, const std::string& bytes) {
  std::string all = read_file(path);
  write_file(path, all + bytes);
}

// One user record line (no line end) that the Claude Code parser turns into
// a message.
inline std::string user_record(const std::string& session_id, int n) {
  return "{\"type\":\"user\",\"sessionId\":\"" + session_id + "\",\"uuid\":\"u-test-" +
         std::to_string(n) + "\",\"timestamp\":\"2026-02-10T22:00:0" + std::to_string(n % 10) +
         ".000Z\",\"message\":{\"role\":\"user\",\"content\":\"appended question " +
         std::to_string(n) + "\"}}";
}

// `n` user records of a session (with line ends), numbered from `first`, each
// line's text `word` + " question k".
inline std::string records(const std::string& session_id, int n, const std::string& word,
                           int first = 1) {
  std::string out;
  for (int k = first; k < first + n; ++k) {
    std::string line = user_record(session_id, k);
    line.replace(line.find("appended"), 8, word);
    out += line + "\n";
  }
  return out;
}

// Records every AppEvent sent.
class EventLog {
 public:
  model::AppEventSender sender() {
    return [this](model::SharedAppEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    };
  }
  std::vector<model::AppEvent> take() {
    std::lock_guard lock(mutex_);
    std::vector<model::AppEvent> out;
    for (auto& e : events_) out.push_back(*e);
    events_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<model::SharedAppEvent> events_;
};

// A stored message as both stores keep it.
struct StoredMessage {
  std::int64_t sequence_num;
  std::uint64_t byte_offset;
  std::uint64_t byte_length;
  std::string role;
  std::optional<std::string> preview;
};

struct StoredSession {
  std::string file_path;
  std::uint64_t message_count = 0;
  std::uint64_t file_size = 0;
  std::optional<std::string> title;
  bool has_code = false;
  bool has_errors = false;
  std::optional<std::string> created_at;    // database only
  std::optional<std::int64_t> duration_ms;  // database only
  std::vector<StoredMessage> messages;      // by sequence number
};

enum class StoreKind { Db, Ephemeral };

// One store of either kind in a temporary data folder.
class TestStore {
 public:
  explicit TestStore(StoreKind kind);
  store::SharedSessionStore store() const { return store_; }
  std::shared_ptr<db::Database> database() const { return database_; }
  std::optional<StoredSession> read(const std::string& session_id) const;

 private:
  TempDir data_;
  std::shared_ptr<db::Database> database_;
  std::shared_ptr<ephemeral::EphemeralStore> memory_;
  store::SharedSessionStore store_;
};

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace ormelk::testing::watch
