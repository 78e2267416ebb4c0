/*
 * Moves the configuration between its file and its record. Loading goes from path expansion
 * through a whole read and a UTF-8 check to the decoder; saving builds the complete text in memory
 * before it touches the disk. The text goes to a temporary file that replaces the old one by
 * rename, so a reader opening the path finds either the old text or the new. Loading and saving
 * take no lock: code that does both around a change must hold config_file_mutex throughout.
 */
#include "config/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error.hpp"
#include "config/decode.hpp"
#include "config/paths.hpp"
#include "config/text.hpp"

namespace ormelk::config {
namespace {

namespace fs = std::filesystem;
using base::ServiceError;

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's errno (0 on success).
  int close_now() {
    int rc = ::close(fd_);
    // Cleared even when close failed, so the destructor does not close a number that may by now
    // belong to another open file.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ServiceError::io_errno(errno);
  FdGuard guard(fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    // A folder opens for reading without error and fails only here, with EISDIR.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ServiceError::io_errno(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

[[noreturn]] void serialize_failure(std::string_view what) {
  throw ServiceError::config(fmt::format("Failed to serialize config: {}", what));
}

// Writes TOML lines in the saved layout, checking every value on the way.
class Emitter {
 public:
  void header(std::string_view name) {
    out_ += '\n';
    out_ += name;
    out_ += '\n';
  }
  void text(std::string_view key, std::string_view value) {
    if (!detail::is_valid_utf8(value)) {
      serialize_failure(fmt::format("the value of `{}` is not valid UTF-8", key));
    }
    line(key, detail::toml_quote(value));
  }
  // The native bytes of a path need not be UTF-8, so they go through the same check as text.
  void path(std::string_view key, const fs::path& value) { text(key, value.native()); }
  void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  void integer(std::string_view key, std::uint64_t value) {
    // The limit is that of a signed 64-bit integer: 9223372036854775807 is written, one more
    // throws.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      serialize_failure(fmt::format("the value {} of `{}` is out of range for TOML", value, key));
    }
    line(key, std::to_string(value));
  }
  void floating(std::string_view key, double value) { line(key, detail::toml_float(value)); }
  void raw(std::string_view key, std::string_view value) { line(key, value); }
  std::string take() { return std::move(out_); }

 private:
  // Nothing is escaped here: key must be a bare TOML key and value must already be in TOML form.
  void line(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += " = ";
    out_ += value;
    out_ += '\n';
  }
  std::string out_;
};

// Writes `text` to a new temporary file beside `target` (mode 0600) and
// renames it over the target. On any failure the temporary file is removed and the target is
// untouched.
void replace_file(const fs::path& path, std::string_view text) {
  fs::path target = path;
  struct stat info {};
  // rename would replace the link itself, so the path it leads to is used. If that cannot be
  // resolved, target stays the link.
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = resolved;
  }

  fs::path folder = target.parent_path();
  // A bare file name has no parent, and the folder is opened by name further down, where an empty
  // path would fail.
  if (folder.empty()) folder = ".";
  // For "config.toml" this gives ".config.toml.tmp-XXXXXX". It stays in the target's folder
  // because rename cannot cross file systems.
  std::string temp = (folder / ("." + target.filename().native() + ".tmp-XXXXXX")).native();
  // Replaces the X's inside temp itself, so temp then names the real file.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw ServiceError::io_errno(errno);
  FdGuard guard(fd);
  auto fail = [&](int err) {
    guard.close_now();
    ::unlink(temp.c_str());
    throw ServiceError::io_errno(err);
  };
  // The file may hold the API key: readable by its owner alone, also when
  // an older file it replaces was open to others.
  if (::fchmod(fd, 0600) != 0) fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  // Some file systems report a failed write only at close, so the rename waits for its result.
  if (int err = guard.close_now(); err != 0) {
    ::unlink(temp.c_str());
    throw ServiceError::io_errno(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw ServiceError::io_errno(err);
  }
  // Make the rename itself durable; the new content is in place already.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, as the save has already taken effect.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace

Config load_config(const fs::path& path) {
  fs::path expanded = expand_path(path);
  struct stat info {};
  // Every stat failure ends in this message, also when a folder on the way may not be searched.
  if (::stat(expanded.c_str(), &info) != 0) {
    throw ServiceError::config(
        fmt::format("Configuration file not found: {}", detail::path_text(expanded)));
  }
  std::string text = read_whole_file(expanded);
  // Checked before parsing, so bad bytes are reported as a reading error and not as a syntax
  // error.
  if (!detail::is_valid_utf8(text)) {
    throw ServiceError::io_text("the configuration file is not valid UTF-8 text");
  }
  Config config = parse_config_text(text);
  fold_legacy_ai(config.ai);
  return config;
}

std::string serialize_config(const Config& config) {
  Emitter out;
  out.text("storage", storage_backend_name(config.storage));
  // Top-level keys must come before the first header, or TOML would put them in that table. The
  // empty array keeps "no entries" apart from a missing key, and TOML does not allow it together
  // with [[watch]] tables.
  if (config.watch.empty()) out.raw("watch", "[]");
  out.path("data_dir", config.data_dir);

  const ServerConfig& server = config.server;
  out.header("[server]");
  out.integer("port", server.port);
  out.text("host", server.host);
  // An absent key leaves no line, while an empty one is written as "".
  if (server.api_key) out.text("api_key", *server.api_key);
  out.boolean("mdns_enabled", server.mdns_enabled);
  if (server.instance_name) out.text("instance_name", *server.instance_name);

  for (const WatchConfig& entry : config.watch) {
    out.header("[[watch]]");
    out.path("path", entry.path);
    out.text("parser", entry.parser);
    out.boolean("enabled", entry.enabled);
  }

  const AiConfig& ai = config.ai;
  out.header("[ai]");
  if (ai.provider) out.text("provider", *ai.provider);
  out.boolean("title_generation", ai.title_generation);
  out.boolean("marker_detection", ai.marker_detection);
  out.boolean("memory_extraction", ai.memory_extraction);
  out.boolean("skills_discovery", ai.skills_discovery);

  const SchedulerConfig& scheduler = config.scheduler;
  out.header("[scheduler.ranking]");
  out.integer("interval_hours", scheduler.ranking.interval_hours);
  out.integer("batch_size", scheduler.ranking.batch_size);
  out.header("[scheduler.duplicate_cleanup]");
  out.integer("interval_hours", scheduler.duplicate_cleanup.interval_hours);
  out.floating("similarity_threshold", scheduler.duplicate_cleanup.similarity_threshold);
  out.integer("batch_size", scheduler.duplicate_cleanup.batch_size);
  out.header("[scheduler.embedding_refresh]");
  out.integer("interval_hours", scheduler.embedding_refresh.interval_hours);
  out.integer("batch_size", scheduler.embedding_refresh.batch_size);
  out.header("[scheduler.skill_cleanup]");
  out.integer("interval_hours", scheduler.skill_cleanup.interval_hours);
  out.floating("similarity_threshold", scheduler.skill_cleanup.similarity_threshold);
  out.integer("batch_size", scheduler.skill_cleanup.batch_size);

  out.header("[ephemeral]");
  out.integer("max_sessions", config.ephemeral.max_sessions);
  out.integer("max_messages_per_session", config.ephemeral.max_messages_per_session);
  return out.take();
}

void save_config(const fs::path& path, const Config& config) {
  std::string text = serialize_config(config);
  replace_file(path, text);
}

std::mutex& config_file_mutex() {
  // Created on the first call, which C++ makes thread-safe. It is not recursive, so a holder must
  // not lock it again.
  static std::mutex mutex;
  return mutex;
}

}  // namespace ormelk::config
