/*
 * Puts a ready-made TOML text on disk and refuses to overwrite what is there. write_default_config
 * expands the path, looks for an existing entry, creates missing folders and then opens the file
 * exclusively, so that open and not the earlier check decides who creates it. When a later system
 * call fails, the new file is removed before the throw, so a retry does not meet a half-written
 * one.
 */
#include "config/default_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/paths.hpp"
#include "config/text.hpp"

namespace ormelk::config {
namespace {

namespace fs = std::filesystem;
using base::ServiceError;

constexpr std::string_view kLogTarget = "ormelk";

// The dashes are UTF-8 bytes written as hex escapes. Such an escape takes in every hex digit that
// follows, so the blank after \x94 also ends it.
constexpr char kText[] =
    "# Dovra Core Configuration\n"
    "\n"
    "# Storage backend:\n"
    "#   \"db\"        \xE2\x80\x94 SQLite database. Full history, search, persistence. (default)\n"
    "#   \"ephemeral\" \xE2\x80\x94 In-memory only. No database, no persistence. Data lost on "
    "restart.\n"
    "storage = \"db\"\n"
    "\n"
    "[server]\n"
    "# Port to listen on (default: 19420)\n"
    "port = 19420\n"
    "\n"
    "# Host to bind to\n"
    "# \"127.0.0.1\" = localhost only (secure, recommended)\n"
    "# \"0.0.0.0\" = all interfaces (exposes to network - use with api_key!)\n"
    "host = \"127.0.0.1\"\n"
    "\n"
    "# Optional API key for authentication\n"
    "# If set, clients must send: Authorization: Bearer <api_key>\n"
    "# api_key = \"<replace-this!>\"\n"
    "\n"
    "# Friendly nickname for this instance (shown in mDNS discovery)\n"
    "# instance_name = \"My Mac mini\"\n"
    "\n"
    "# Directories to watch for session files\n"
    "# Projects are auto-created when sessions are discovered.\n"
    "[[watch]]\n"
    "path = \"~/.claude/projects\"\n"
    "parser = \"claude_code\"\n"
    "enabled = true\n"
    "\n"
    "# Add more watch paths as needed:\n"
    "# [[watch]]\n"
    "# path = \"~/.radidiri/workspace\"\n"
    "# parser = \"radidiri\"\n"
    "# enabled = true\n"
    "\n"
    "# Ephemeral storage limits (only used when storage = \"ephemeral\")\n"
    "# [ephemeral]\n"
    "# max_sessions = 100\n"
    "# max_messages_per_session = 50\n"
    "\n"
    "# AI features \xE2\x80\x94 each toggle is independent, some require storage = \"db\"\n"
    "# AI is active when provider is set and at least one feature is enabled.\n"
    "[ai]\n"
    "# provider = \"claude_code\"\n"
    "title_generation = true\n"
    "marker_detection = true\n"
    "memory_extraction = true\n"
    "skills_discovery = true\n"
    "\n"
    "# Background scheduler tasks\n"
    "# Auto-activated by their parent AI features \xE2\x80\x94 no individual enabled flags.\n"
    "# memory_extraction activates: ranking, duplicate_cleanup, embedding_refresh\n"
    "# skills_discovery activates: skill_cleanup\n"
    "\n"
    "[scheduler.ranking]\n"
    "interval_hours = 6\n"
    "batch_size = 500\n"
    "\n"
    "[scheduler.duplicate_cleanup]\n"
    "interval_hours = 24\n"
    "similarity_threshold = 0.75\n"
    "batch_size = 500\n"
    "\n"
    "[scheduler.embedding_refresh]\n"
    "interval_hours = 12\n"
    "batch_size = 100\n"
    "\n"
    "[scheduler.skill_cleanup]\n"
    "interval_hours = 24\n"
    "similarity_threshold = 0.80\n"
    "batch_size = 500\n";

// Creates `folder` and every missing folder above it with mode 0700.
void create_folders(const fs::path& folder) {
  fs::path prefix;
  // For "/a/b" the prefixes are "/", "/a" and "/a/b", parents first because mkdir creates one
  // level only.
  for (const fs::path& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved first, since the stat below may overwrite errno.
    int err = errno;
    struct stat info {};
    // Whatever mkdir reported, an existing folder or a link to one is good enough. A plain file in
    // the way throws with mkdir's own error.
    if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    throw ServiceError::io_errno(err);
  }
}

}  // namespace

// The array ends with a NUL that sizeof counts; without the minus one it would be written to the
// file.
const std::string_view kDefaultConfigText(kText, sizeof kText - 1);

void write_default_config(const fs::path& config_path) {
  fs::path path = expand_user_path(config_path);
  struct stat info {};
  // stat follows links, so a link to nothing counts as absent here; the exclusive open then
  // refuses it with EEXIST.
  if (::stat(path.c_str(), &info) == 0) {
    base::log_warn(kLogTarget, "Config file already exists: {}", detail::path_text(path));
    return;
  }
  fs::path folder = path.parent_path();
  // A bare file name has no parent path and goes in the current folder.
  if (!folder.empty()) create_folders(folder);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      // Something appeared at the path since the check: leave it alone.
      base::log_warn(kLogTarget, "Config file already exists: {}", detail::path_text(path));
      return;
    }
    throw ServiceError::io_errno(err);
  }
  // Takes the error by value, before close and unlink can change errno. It always throws, so its
  // callers need no return.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    throw ServiceError::io_errno(err);
  };
  // The umask may have narrowed the creation mode; the file is 0600 exactly.
  if (::fchmod(fd, 0600) != 0) fail(errno);
  std::string_view text = kDefaultConfigText;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // write may take only part of the text: 1000 of 1927 bytes leave 927 for the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) fail(errno);
  // fail is not used here, because the descriptor must not be closed a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw ServiceError::io_errno(err);
  }
  base::log_info(kLogTarget, "Created default config at: {}", detail::path_text(path));
}

}  // namespace ormelk::config
