// InotifyNotifier: recursive folder watching on Linux inotify.
//
// A notifier owns one inotify descriptor and a watch on every folder below
// the roots it was asked to watch. Folders that appear later (created or
// moved in) get their own watches as their events are read, and the files
// already inside them are reported as changed, so nothing written into a new
// folder before its watch existed is missed. Symbolic links below a root are
// never followed; each one that points at a folder is named once, so that a
// project linked into a root is not passed over unseen. Our own reads of watched files do not come
// back as changes: the watch mask leaves out access, open and close-without-write.
//
// A folder whose permissions change so that it can be read again (it was
// made unreadable while watched, or could not be watched for that) has
// everything below it reported as changed, since what was written into it
// meanwhile could not be read.
//
// The kernel does not say that a file was truncated. The notifier looks at
// the length of each file it finds while walking a folder and at each write
// it is told of, and names a file found shorter than at the look before in
// `shrunk`: its earlier bytes may have been replaced although it is as long
// as before, or longer, once the change settles. A truncation and rewrite
// that is over before the notifier's thread looks is not seen. The last
// length seen is kept per file below the roots until the file is removed or
// moved away (a file made anew at the path starts afresh).
//
// The notifier does no waiting of its own: a caller polls fd() and calls
// read_pending() when it is readable. watch_recursive() and read_pending()
// may be called from different threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ormelk::platform {

// What one read_pending() call found.
struct InotifyBatch {
  // Paths of files and folders that changed, in event order (may repeat).
  std::vector<std::filesystem::path> changed;
  // The kernel queue overflowed: events were lost. Watches have been
  // re-established for every folder below the roots already.
  bool overflow = false;
  // Folder watches that could not be added (texts for a log line).
  std::vector<std::string> errors;
  // Roots that were removed or moved away (their watches are gone), and
  // roots that came back and are watched again (their files are in
  // `changed`).
  std::vector<std::filesystem::path> roots_gone;
  std::vector<std::filesystem::path> roots_back;
  // Roots that did not exist when they were given and are now watched (their
  // files are in `changed`).
  std::vector<std::filesystem::path> roots_appeared;
  // Symbolic links to folders found below a root and not followed, each
  // named once while it stays.
  std::vector<std::filesystem::path> links_skipped;
  // Files found shorter than at the look before (those that changed are
  // also in `changed`).
  std::vector<std::filesystem::path> shrunk;
};

class InotifyNotifier {
 public:
  // Throws ServiceError (Watcher) when no inotify instance can be made.
  InotifyNotifier();
  ~InotifyNotifier();
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  // Non-blocking descriptor to poll for readability.
  int fd() const noexcept { return fd_; }

  // Watches `root` (followed when it is itself a symbolic link) and every
  // folder below it. Reports nothing for files already present; gives the
  // symbolic links to folders below it, which are not followed. Throws
  // ServiceError (Watcher) when the root cannot be watched or a folder below
  // it fails for a reason other than vanishing meanwhile; a full watch table
  // names the fs.inotify.max_user_watches limit.
  std::vector<std::filesystem::path> watch_recursive(const std::filesystem::path& root);

  // A root that is not a folder yet: rewatch_missing() looks for it and
  // watches it once it is one (reported in roots_appeared).
  void watch_when_present(const std::filesystem::path& root);

  // Reads every event queued now (never blocks) and updates the watches.
  InotifyBatch read_pending();

  // Number of folders watched right now.
  std::size_t watch_count() const;

  // True while a root is gone or not there yet; rewatch_missing() then
  // looks for it.
  bool roots_missing() const;
  // Watches every gone or awaited root that is a folder now, with
  // everything below it, offering its files as changed (never blocks on the
  // kernel queue).
  InotifyBatch rewatch_missing();

 private:
  // Which files add_tree appends to `out.changed`: none, those in folders
  // that were not watched before, or all.
  enum class Offer { none, new_folders, all };
  // Adds a watch for `dir` and everything below it, offering its regular
  // files as `offer` says.
  void add_tree(const std::filesystem::path& dir, bool follow_top, Offer offer, InotifyBatch& out,
                bool throw_on_error);
  // Returns true when `dir` had no watch before.
  bool add_one(const std::filesystem::path& dir, bool follow, int& wd_out, int& err_out);
  void remove_tree(const std::filesystem::path& dir);
  // Notes a symbolic link to a folder the first time it is met.
  void skip_link(const std::filesystem::path& link, InotifyBatch& out);
  void handle_event(int wd, std::uint32_t mask, const char* name, InotifyBatch& out);
  // Compares the length of `path` with the one seen at its last look.
  void look_at_size(const std::filesystem::path& path, InotifyBatch& out);
  // A watched folder's permissions or times changed: notes that it can't be
  // entered, or offers everything below it once it can again.
  void attributes_changed(const std::filesystem::path& dir, InotifyBatch& out);
  bool is_watched(const std::filesystem::path& dir) const;

  int fd_ = -1;
  mutable std::mutex mutex_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // watch descriptor -> folder
  // Drops the watches of a root that went away and remembers it as missing.
  void root_gone(const std::filesystem::path& root, InotifyBatch& out);
  bool is_root(const std::filesystem::path& dir) const;

  std::vector<std::filesystem::path> roots_;
  std::vector<std::filesystem::path> missing_roots_;
  // Roots of missing_roots_ never watched yet.
  std::set<std::filesystem::path> awaited_roots_;
  // Links already named; forgotten when the link goes.
  std::set<std::filesystem::path> skipped_links_;
  // Watched folders this process could not enter at their last change of
  // permissions.
  std::set<std::filesystem::path> closed_dirs_;
  // The length of each file at its last look.
  std::map<std::filesystem::path, std::uint64_t> sizes_;
};

// Error text for a failed inotify_add_watch on `path` with errno `err`.
std::string inotify_watch_error_text(int err, const std::filesystem::path& path);

}  // namespace ormelk::platform
