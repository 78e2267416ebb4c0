// The opening user messages of an in-memory session, read from its transcript
// for the title prompt.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "base/text.hpp"
#include "ephemeral/store.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::ephemeral {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kEntryBytes = 500;
// Counts kept entries, not lines read, so records without user text don't use up the limit.
constexpr std::size_t kMaxEntries = 10;
constexpr std::size_t kTotalBytes = 4000;

// The user text of one transcript record, or an empty text.
std::string user_text(const nlohmann::json& record) {
  const auto type = record.find("type");
  if (type == record.end() || !type->is_string() || type->get_ref<const std::string&>() != "user") {
    return {};
  }
  const auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return {};
  const auto content = message->find("content");
  if (content == message->end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};

  std::string joined;
  // Tracks whether a text was added instead of testing joined, so an empty first text still gets
  // its separator: "a", an image and "b" give "a b", while "" and "b" give " b".
  bool first = true;
  for (const auto& element : *content) {
    if (!element.is_object()) continue;
    const auto element_type = element.find("type");
    if (element_type == element.end() || !element_type->is_string() ||
        element_type->get_ref<const std::string&>() != "text") {
      continue;
    }
    const auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    if (!first) joined += ' ';
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

// The lines of an open file up to its size at opening, read piece by piece.
class LineReader {
 public:
  // Keeps only a reference, so the file must outlive the reader.
  explicit LineReader(const platform::RegularFile& file) : file_(file) {}

  // The next line without its "\n"; none at the end (a read failure ends
  // the file).
  std::optional<std::string> next() {
    for (;;) {
      const std::size_t lf = pending_.find('\n', start_);
      if (lf != std::string::npos) {
        std::string line = pending_.substr(start_, lf - start_);
        start_ = lf + 1;
        return line;
      }
      if (!fill()) break;
    }
    if (start_ >= pending_.size()) return std::nullopt;
    std::string line = pending_.substr(start_);
    start_ = pending_.size();
    return line;
  }

 private:
  bool fill() {
    if (position_ >= file_.size()) return false;
    // Drops the lines already returned and keeps the unfinished one: with "ab\ncd" and start_ at
    // 3, "cd" moves to the front and new bytes are written from index 2.
    pending_.erase(0, start_);
    start_ = 0;
    const std::size_t kept = pending_.size();
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kReadBufferBytes, file_.size() - position_));
    pending_.resize(kept + want);
    ssize_t n = 0;
    do {
      // Reads at an explicit offset, so the descriptor's own position is neither used nor moved.
      n = ::pread(file_.fd(), pending_.data() + kept, want, static_cast<off_t>(position_));
    } while (n < 0 && errno == EINTR);
    // Zero bytes means the file has shrunk since opening. Moving position_ to the end makes later
    // calls stop at once, while next() still returns the partial line.
    if (n <= 0) {
      pending_.resize(kept);
      position_ = file_.size();
      return false;
    }
    pending_.resize(kept + static_cast<std::size_t>(n));
    position_ += static_cast<std::uint64_t>(n);
    return true;
  }

  const platform::RegularFile& file_;
  std::string pending_;
  std::size_t start_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace

std::optional<std::string> EphemeralStore::ephemeral_user_messages(
    const std::string& session_id) const {
  std::string file_path;
  {
    // Only the path is copied under the lock, so slow file reading doesn't block writers.
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    file_path = it->second.file_path;
  }

  // Whatever stands at the path now is read only when it is a regular file.
  platform::OpenedFile opened = platform::open_regular_file(file_path);
  if (!opened) return std::nullopt;
  LineReader lines(*opened.file);

  std::vector<std::string> entries;
  while (entries.size() < kMaxEntries) {
    std::optional<std::string> next = lines.next();
    if (!next) break;
    const std::string& line = *next;
    // Invalid UTF-8 ends the reading but keeps the entries found so far, whereas a line that isn't
    // a JSON object is merely skipped.
    if (!base::is_valid_utf8(line)) break;
    const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded() || !record.is_object()) continue;
    const std::string text = user_text(record);
    if (text.empty()) continue;
    // The cut applies before the 6-byte prefix, so an entry can reach 506 bytes.
    entries.push_back("user: " + std::string(base::cut_bytes(text, kEntryBytes)));
  }
  if (entries.empty()) return std::nullopt;

  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) joined += "\n\n";
    joined += entries[i];
  }
  // Ten full entries and nine separators make 10 * 506 + 9 * 2 = 5078 bytes, so the total needs
  // its own cut.
  return std::string(base::cut_bytes(joined, kTotalBytes));
}

}  // namespace ormelk::ephemeral
