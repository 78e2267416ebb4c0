// Per-path debouncing of raw file changes, and the notifier thread that
// feeds it from inotify.
//
// Debouncer is the timing logic alone (no threads, time passed in): a path is
// reported Settled once no raw change of it arrived for the quiet time, and
// Continuing while it keeps changing for longer than that.
//
// DebouncedNotifier owns an InotifyNotifier, a Debouncer and one thread that
// waits on both; it calls the report handler on that thread with every batch
// of due entries, every overflow of the kernel queue and every notifier
// error. Destroying it ends the thread, every watch and the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace ormelk::platform {

class InotifyNotifier;

enum class DebouncedKind {
  Settled,     // quiet for the quiet time; the path is forgotten until it changes again
  Continuing,  // still changing after the quiet time; the path stays pending
};

struct DebouncedEvent {
  std::filesystem::path path;
  DebouncedKind kind;
  // Settled only: the file was seen shorter than before at one of its
  // changes since it was last reported settled (see InotifyNotifier).
  bool shrunk = false;
};

class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(Clock::duration quiet) : quiet_(quiet) {}

  // Records one raw change of `path` at `now`.
  void touch(const std::filesystem::path& path, Clock::time_point now);
  // Marks the pending `path` as seen shorter than before; a path that is
  // not pending is left alone.
  void shrunk(const std::filesystem::path& path);
  // Entries due at `now`, in path order; settled paths are forgotten.
  std::vector<DebouncedEvent> take_due(Clock::time_point now);
  // When take_due() next has something to give; none while nothing is pending.
  std::optional<Clock::time_point> next_deadline() const;
  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    Clock::time_point first;  // start of the current quiet-time window
    Clock::time_point last;   // latest raw change
    bool shrunk = false;
  };
  Clock::duration quiet_;
  std::map<std::filesystem::path, Pending> pending_;
};

// The kernel dropped events; changes may have been missed.
struct NotifierOverflow {};
struct NotifierError {
  std::string message;
};
// A watched root was removed or moved away; it is looked for about once a
// second and watched again when it is a folder again.
struct NotifierRootGone {
  std::filesystem::path root;
};
// A root that was gone is watched again; the files in it come as changes.
struct NotifierRootBack {
  std::filesystem::path root;
};
// A root that did not exist when it was given is a folder now and watched;
// the files in it come as changes.
struct NotifierRootAppeared {
  std::filesystem::path root;
};
// A symbolic link to a folder below a root, which is not followed; each link
// is reported once while it stays.
struct NotifierLinkSkipped {
  std::filesystem::path link;
};
using NotifierReport =
    std::variant<std::vector<DebouncedEvent>, NotifierOverflow, NotifierError, NotifierRootGone,
                 NotifierRootBack, NotifierRootAppeared, NotifierLinkSkipped>;
using ReportHandler = std::function<void(NotifierReport)>;

class DebouncedNotifier {
 public:
  // Starts the thread. Throws ServiceError (Watcher) when the inotify
  // instance or the thread's wake-up descriptor cannot be made.
  DebouncedNotifier(std::chrono::milliseconds quiet, ReportHandler handler);
  ~DebouncedNotifier();
  DebouncedNotifier(const DebouncedNotifier&) = delete;
  DebouncedNotifier& operator=(const DebouncedNotifier&) = delete;

  // Watches `root` and every folder below it; see InotifyNotifier. Gives
  // the symbolic links to folders below it, which are not followed (they are
  // not reported). Throws ServiceError (Watcher) with the reason.
  std::vector<std::filesystem::path> watch(const std::filesystem::path& root);

  // Watches `root` once it is a folder, looking for it about once a second;
  // NotifierRootAppeared tells when.
  void watch_when_present(const std::filesystem::path& root);

 private:
  void run();
  void wake();

  std::unique_ptr<InotifyNotifier> notifier_;
  Debouncer debouncer_;
  ReportHandler handler_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace ormelk::platform
