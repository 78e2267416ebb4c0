#include "platform/inotify.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace ormelk::platform {
namespace fs = std::filesystem;

namespace {

// Changes that matter to readers of the files; access, open and
// close-without-write are left out so that our own reads stay silent.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kChangeBits =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// True when `path` is `dir` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Errors that only mean the folder went away (or became something else)
// between seeing it and watching it.
bool is_vanished(int err) { return err == ENOENT || err == ENOTDIR; }

// True when this process may list `dir` and open what is in it.
bool can_enter(const fs::path& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
}

// The length of the regular file at `path` now (a symbolic link is not
// followed); none for anything else or when it is gone.
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::string inotify_watch_error_text(int err, const fs::path& path) {
  if (err == ENOSPC) {
    return fmt::format(
        "inotify watch limit reached while watching {} (raise fs.inotify.max_user_watches)",
        path.string());
  }
  return fmt::format("cannot watch {}: {}", path.string(), std::strerror(err));
}

InotifyNotifier::InotifyNotifier() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    if (err == EMFILE) {
      throw base::ServiceError::watcher(
          "inotify instance limit reached (raise fs.inotify.max_user_instances)");
    }
    throw base::ServiceError::watcher(fmt::format("inotify_init1 failed: {}", std::strerror(err)));
  }
}

InotifyNotifier::~InotifyNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InotifyNotifier::watch_count() const {
  std::lock_guard lock(mutex_);
  return dirs_.size();
}

namespace {

fs::path without_trailing_separator(const fs::path& given) {
  if (!given.has_filename() && given.has_parent_path() && given != given.root_path()) {
    return given.parent_path();  // "a/b/" -> "a/b"
  }
  return given;
}

}  // namespace

std::vector<fs::path> InotifyNotifier::watch_recursive(const fs::path& given) {
  const fs::path root = without_trailing_separator(given);
  std::lock_guard lock(mutex_);
  InotifyBatch found;
  add_tree(root, /*follow_top=*/true, Offer::none, found, /*throw_on_error=*/true);
  roots_.push_back(root);
  return std::move(found.links_skipped);
}

void InotifyNotifier::watch_when_present(const fs::path& given) {
  const fs::path root = without_trailing_separator(given);
  std::lock_guard lock(mutex_);
  roots_.push_back(root);
  missing_roots_.push_back(root);
  awaited_roots_.insert(root);
}

void InotifyNotifier::skip_link(const fs::path& link, InotifyBatch& out) {
  if (skipped_links_.insert(link).second) out.links_skipped.push_back(link);
}

bool InotifyNotifier::add_one(const fs::path& dir, bool follow, int& wd_out, int& err_out) {
  std::uint32_t mask = kWatchMask | (follow ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
  int wd = inotify_add_watch(fd_, dir.c_str(), mask);
  if (wd < 0) {
    err_out = errno;
    wd_out = -1;
    return false;
  }
  err_out = 0;
  wd_out = wd;
  auto [it, inserted] = dirs_.try_emplace(wd, dir);
  // A folder moved within the tree keeps its descriptor; record its new path.
  if (!inserted) it->second = dir;
  return inserted;
}

void InotifyNotifier::add_tree(const fs::path& top, bool follow_top, Offer offer, InotifyBatch& out,
                               bool throw_on_error) {
  std::vector<std::pair<fs::path, bool>> stack{{top, follow_top}};
  while (!stack.empty()) {
    auto [dir, follow] = std::move(stack.back());
    stack.pop_back();
    int wd = -1;
    int err = 0;
    bool fresh = add_one(dir, follow, wd, err);
    if (wd < 0) {
      // Below the top, a folder that vanished meanwhile is no failure.
      if (dir != top && is_vanished(err)) continue;
      std::string text = inotify_watch_error_text(err, dir);
      if (throw_on_error) throw base::ServiceError::watcher(std::move(text));
      if (!is_vanished(err)) out.errors.push_back(std::move(text));
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      fs::file_status st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        stack.emplace_back(it->path(), false);
      } else if (fs::is_symlink(st)) {
        if (fs::is_directory(it->path(), sec)) skip_link(it->path(), out);
      } else if (fs::is_regular_file(st)) {
        look_at_size(it->path(), out);
        if (offer == Offer::all || (offer == Offer::new_folders && fresh)) {
          out.changed.push_back(it->path());
        }
      }
    }
  }
}

void InotifyNotifier::remove_tree(const fs::path& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (is_within(it->second, dir)) {
      inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(skipped_links_, [&](const fs::path& link) { return is_within(link, dir); });
  std::erase_if(closed_dirs_, [&](const fs::path& closed) { return is_within(closed, dir); });
  std::erase_if(sizes_, [&](const auto& entry) { return is_within(entry.first, dir); });
}

void InotifyNotifier::handle_event(int wd, std::uint32_t mask, const char* name,
                                   InotifyBatch& out) {
  if (mask & IN_Q_OVERFLOW) {
    out.overflow = true;
    return;
  }
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;
  if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    const fs::path dir = it->second;
    if (is_root(dir)) {
      root_gone(dir, out);
    } else if (mask & IN_IGNORED) {
      closed_dirs_.erase(dir);
      dirs_.erase(it);
    }
    return;
  }
  if (name == nullptr || *name == '\0') {
    // An event of the folder itself: a change of its permissions may have
    // made it readable again.
    if (mask & IN_ATTRIB) attributes_changed(it->second, out);
    return;
  }
  fs::path path = it->second / name;
  if (mask & IN_ISDIR) {
    if (mask & IN_MOVED_FROM) remove_tree(path);
    // A folder that could not be watched before (not readable) may be now.
    if ((mask & (IN_CREATE | IN_MOVED_TO)) || ((mask & IN_ATTRIB) && !is_watched(path))) {
      add_tree(path, /*follow_top=*/false, Offer::new_folders, out, /*throw_on_error=*/false);
    }
  } else {
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(path, ec)) && fs::is_directory(path, ec)) {
        skip_link(path, out);
      }
    } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
      skipped_links_.erase(path);
    }
    if (mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) {
      sizes_.erase(path);  // another file, or none, from now on
    }
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) look_at_size(path, out);
  }
  if (mask & kChangeBits) out.changed.push_back(std::move(path));
}

void InotifyNotifier::look_at_size(const fs::path& path, InotifyBatch& out) {
  const std::optional<std::uint64_t> size = regular_size(path);
  if (!size) return;
  auto [it, inserted] = sizes_.try_emplace(path, *size);
  if (inserted) return;
  if (*size < it->second) out.shrunk.push_back(path);
  it->second = *size;
}

void InotifyNotifier::attributes_changed(const fs::path& dir, InotifyBatch& out) {
  if (!can_enter(dir)) {
    closed_dirs_.insert(dir);
    return;
  }
  if (closed_dirs_.erase(dir) == 0) return;
  // What changed in it while it could not be read was not read: offer
  // everything below it, as for a root that appears.
  add_tree(dir, /*follow_top=*/is_root(dir), Offer::all, out, /*throw_on_error=*/false);
}

bool InotifyNotifier::is_watched(const fs::path& dir) const {
  return std::any_of(dirs_.begin(), dirs_.end(),
                     [&](const auto& entry) { return entry.second == dir; });
}

bool InotifyNotifier::is_root(const fs::path& dir) const {
  for (const auto& root : roots_) {
    if (root == dir) return true;
  }
  return false;
}

void InotifyNotifier::root_gone(const fs::path& root, InotifyBatch& out) {
  for (const auto& missing : missing_roots_) {
    if (missing == root) return;
  }
  // A root moved away keeps its watches on the moved folder: drop them all.
  remove_tree(root);
  missing_roots_.push_back(root);
  out.roots_gone.push_back(root);
}

bool InotifyNotifier::roots_missing() const {
  std::lock_guard lock(mutex_);
  return !missing_roots_.empty();
}

InotifyBatch InotifyNotifier::rewatch_missing() {
  std::lock_guard lock(mutex_);
  InotifyBatch out;
  for (auto it = missing_roots_.begin(); it != missing_roots_.end();) {
    std::error_code ec;
    if (!fs::is_directory(*it, ec)) {
      ++it;
      continue;
    }
    InotifyBatch found;
    add_tree(*it, /*follow_top=*/true, Offer::new_folders, found, /*throw_on_error=*/false);
    if (!is_watched(*it)) {  // not watchable yet; tried again later
      ++it;
      continue;
    }
    out.changed.insert(out.changed.end(), found.changed.begin(), found.changed.end());
    out.errors.insert(out.errors.end(), found.errors.begin(), found.errors.end());
    out.links_skipped.insert(out.links_skipped.end(), found.links_skipped.begin(),
                             found.links_skipped.end());
    (awaited_roots_.erase(*it) > 0 ? out.roots_appeared : out.roots_back).push_back(*it);
    it = missing_roots_.erase(it);
  }
  return out;
}

InotifyBatch InotifyNotifier::read_pending() {
  std::lock_guard lock(mutex_);
  InotifyBatch out;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        out.errors.push_back(fmt::format("inotify read failed: {}", std::strerror(errno)));
      }
      break;
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + pos, sizeof ev);
      const char* name = ev.len > 0 ? buf + pos + sizeof(inotify_event) : nullptr;
      handle_event(ev.wd, ev.mask, name, out);
      pos += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
  if (out.overflow) {
    // Lost events may have hidden new folders: walk every root again and
    // offer what the folders that only now get a watch hold.
    for (const auto& root : roots_) {
      add_tree(root, /*follow_top=*/true, Offer::new_folders, out, /*throw_on_error=*/false);
    }
  }
  return out;
}

}  // namespace ormelk::platform
