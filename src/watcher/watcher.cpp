#include "watcher/watcher.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "parser/session_parser.hpp"
#include "platform/debouncer.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "store/ingest.hpp"
#include "watcher/copies.hpp"
#include "watcher/dispatch.hpp"
#include "watcher/file_event.hpp"
#include "watcher/file_read.hpp"
#include "watcher/store_retry.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "ormelk::watcher";
constexpr auto kQuietTime = std::chrono::milliseconds(200);
constexpr std::size_t kEventCapacity = 100;

// Every session transcript below the roots (symbolic links not followed).
std::vector<fs::path> list_session_files(const WatchRoots& roots) {
  std::set<fs::path> found;
  for (const auto& [key, root] : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root.path, fs::directory_options::skip_permission_denied,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      if (it->is_regular_file(sec) && !it->is_symlink(sec) && parser::is_session_file(it->path())) {
        found.insert(it->path());
      }
    }
  }
  return {found.begin(), found.end()};
}

// After lost notifications: offer every transcript below the roots, stored
// or not. The lost events may have been appends to stored sessions or new
// transcripts alike; a run of a file whose stored size matches its length
// costs a stat and one short read.
asio::awaitable<void> reoffer_transcripts(SharedWatcherState state,
                                          std::shared_ptr<PathRunner> runner) {
  std::vector<fs::path> files;
  try {
    auto task = runtime::run_blocking([state] { return list_session_files(state->watch_roots); });
    files = co_await std::move(task);
  } catch (const std::exception& e) {
    base::log_warn(kTarget, "Rescan after overflow failed: {}", e.what());
    co_return;
  }
  base::log_info(kTarget, "Rescan after overflow: offering {} transcripts", files.size());
  for (auto& file : files) runner->submit(std::move(file));
}

// Hands an accepted path to the runtime; each path taken makes room for the
// next one kept back while the hand-over was full.
void hand_over(const std::shared_ptr<EventQueue>& queue, const std::shared_ptr<PathRunner>& runner,
               fs::path path) {
  asio::post(runner->executor(), [queue, runner, path = std::move(path)] {
    std::optional<fs::path> next = queue->taken(path);
    runner->submit(path);
    if (next) hand_over(queue, runner, std::move(*next));
  });
}

// Links below a root are not followed: a project folder linked in is named
// once, so that its sessions are not missed without a word.
void log_link_skipped(const fs::path& link) {
  base::log_info(kTarget,
                 "Not following symbolic link {}: links below a watched folder are not read", link);
}

// The notifier's report handler; runs on the notifier's thread, never waits.
void forward_debounced_events(platform::NotifierReport report,
                              const std::shared_ptr<EventQueue>& queue,
                              const std::shared_ptr<PathRunner>& runner,
                              const SharedWatcherState& state) {
  if (auto* events = std::get_if<std::vector<platform::DebouncedEvent>>(&report)) {
    for (auto& event : *events) {
      if (event.kind != platform::DebouncedKind::Settled) continue;
      if (event.shrunk) state->shrunk->mark(event.path);
      if (queue->offer(event.path)) hand_over(queue, runner, std::move(event.path));
    }
  } else if (std::holds_alternative<platform::NotifierOverflow>(report)) {
    base::log_warn(kTarget, "File event queue overflowed; re-offering every transcript");
    runtime::spawn_detached(runner->executor(), reoffer_transcripts(state, runner));
  } else if (auto* gone = std::get_if<platform::NotifierRootGone>(&report)) {
    base::log_warn(kTarget, "Watched folder {} was removed; it is watched again when it comes back",
                   gone->root);
  } else if (auto* back = std::get_if<platform::NotifierRootBack>(&report)) {
    base::log_info(kTarget, "Watched folder {} is back; watching it again", back->root);
  } else if (auto* appeared = std::get_if<platform::NotifierRootAppeared>(&report)) {
    base::log_info(kTarget, "Watched folder {} now exists; watching it", appeared->root);
  } else if (auto* link = std::get_if<platform::NotifierLinkSkipped>(&report)) {
    log_link_skipped(link->link);
  } else if (auto* error = std::get_if<platform::NotifierError>(&report)) {
    // Folder watches that fail while running (a full watch table, say) would
    // otherwise leave new folders unwatched without a trace.
    base::log_warn(kTarget, "File watcher: {}", error->message);
  }
}

// One run of a path; a store that failed for a cause that may pass is run
// again later.
asio::awaitable<void> run_file_event(fs::path path, SharedWatcherState state,
                                     std::shared_ptr<StoreRetries> retries) {
  auto task = process_file_event(path, std::move(state));
  const bool failed_for_now = co_await std::move(task);
  if (failed_for_now) {
    retries->failed(path);
  } else {
    retries->done(path);
  }
}

}  // namespace

namespace detail {

// Owns the notifier of a running watcher until it is stopped, and what its
// file-event runs share.
class WatcherControl {
 public:
  WatcherControl(std::unique_ptr<platform::DebouncedNotifier> notifier,
                 std::shared_ptr<EventQueue> queue, SharedWatcherState state,
                 std::shared_ptr<PathRunner> runner, std::shared_ptr<StoreRetries> retries)
      : notifier_(std::move(notifier)),
        queue_(std::move(queue)),
        state_(std::move(state)),
        runner_(std::move(runner)),
        retries_(std::move(retries)) {}

  const SharedWatcherState& state() const { return state_; }
  const std::shared_ptr<PathRunner>& runner() const { return runner_; }

  platform::DebouncedNotifier* notifier() {
    std::lock_guard lock(mutex_);
    return notifier_.get();
  }

  bool watching() {
    std::lock_guard lock(mutex_);
    return notifier_ != nullptr;
  }

  void stop() {
    std::unique_ptr<platform::DebouncedNotifier> notifier;
    {
      std::lock_guard lock(mutex_);
      notifier = std::move(notifier_);
    }
    if (!notifier) return;
    queue_->close();
    retries_->stop();
    notifier.reset();  // ends the notifier's thread and every watch
    base::log_info(kTarget, "File watcher stopped");
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::DebouncedNotifier> notifier_;
  std::shared_ptr<EventQueue> queue_;
  const SharedWatcherState state_;
  const std::shared_ptr<PathRunner> runner_;
  const std::shared_ptr<StoreRetries> retries_;
};

}  // namespace detail

namespace {

// The stored transcripts below the roots whose length differs from their
// stored size; runs on the blocking pool (one stat per stored session).
// A stored transcript that is gone gives the copy of its session id, when
// one exists, which then takes the session over.
std::vector<fs::path> changed_since_stored(const WatchRoots& roots,
                                           const std::vector<store::StoredSize>& stored) {
  std::vector<fs::path> changed;
  CopyFinder copies(roots);
  for (const auto& entry : stored) {
    if (!parser::is_session_file(entry.path) || !find_watch_root(roots, entry.path)) continue;
    TranscriptLength length = transcript_length(entry.path);
    if (length.size && *length.size != entry.size) changed.push_back(entry.path);
    if (!length.size && (length.error == ENOENT || length.error == ENOTDIR)) {
      if (auto copy = copies.latest_copy(entry.path)) changed.push_back(std::move(*copy));
    }
  }
  return changed;
}

// Offers the stored transcripts that changed while nothing watched them
// (appended while the service was stopped, or not yet handled when it was
// killed).
asio::awaitable<void> catch_up_stored_transcripts(SharedWatcherState state,
                                                  std::shared_ptr<PathRunner> runner,
                                                  std::shared_ptr<detail::WatcherControl> control) {
  std::vector<fs::path> changed;
  try {
    auto read = store::stored_transcript_sizes(state->store);
    std::vector<store::StoredSize> stored = co_await std::move(read);
    auto task = runtime::run_blocking([state, stored = std::move(stored)] {
      return changed_since_stored(state->watch_roots, stored);
    });
    changed = co_await std::move(task);
  } catch (const std::exception& e) {
    base::log_warn(kTarget, "Failed to read the stored transcripts to catch up: {}", e.what());
    co_return;
  }
  base::log_info(kTarget, "Stored transcripts changed while not watched: {}", changed.size());
  for (const auto& path : changed) {
    if (!control->watching()) co_return;  // stopped meanwhile
    runner->submit(path);
  }
}

}  // namespace

WatcherHandle::WatcherHandle(std::shared_ptr<detail::WatcherControl> control)
    : control_(std::move(control)) {}

WatcherHandle::~WatcherHandle() { stop(); }

WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

void WatcherHandle::stop() {
  if (control_) control_->stop();
}

bool WatcherHandle::watching() const { return control_ && control_->watching(); }

void WatcherHandle::catch_up_stored() const {
  if (!watching()) return;
  const auto& runner = control_->runner();
  runtime::spawn_detached(runner->executor(),
                          catch_up_stored_transcripts(control_->state(), runner, control_));
}

asio::awaitable<WatcherHandle> start_file_watcher(config::Config config,
                                                  store::SharedSessionStore store,
                                                  model::AppEventSender app_events,
                                                  AfterParse after_parse,
                                                  RetryDelays retry_delays) {
  std::vector<WatchRoot> entries = enabled_watch_entries(config.watch);
  if (entries.empty()) {
    base::log_info(kTarget, "No project paths configured, file watcher idle");
    co_return WatcherHandle();
  }

  // Roots that are not folders yet are watched once they are.
  WatchRoots roots;
  std::set<std::string> awaited;
  for (auto& entry : entries) {
    std::error_code ec;
    std::string key = base::path_to_text(entry.path);
    if (!fs::is_directory(entry.path, ec)) {
      base::log_warn(kTarget, "Watch path does not exist: {}", key);
      awaited.insert(key);
    } else {
      base::log_info(kTarget, "Watching {}: {}", entry.parser_name, key);
      awaited.erase(key);
    }
    roots.insert_or_assign(std::move(key), std::move(entry));
  }

  auto state = std::make_shared<const WatcherState>(WatcherState{
      std::move(roots), std::move(store), std::move(app_events), std::move(after_parse)});
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<EventQueue>(kEventCapacity);
  auto retries = std::make_shared<StoreRetries>(ex, retry_delays);
  auto runner = std::make_shared<PathRunner>(ex, [state, retries](fs::path path) {
    return run_file_event(std::move(path), state, retries);
  });
  retries->bind([weak = std::weak_ptr<PathRunner>(runner)](const fs::path& path) {
    if (auto runner = weak.lock()) runner->submit(path);
  });
  state->offers->bind([weak = std::weak_ptr<PathRunner>(runner)](const fs::path& path) {
    if (auto runner = weak.lock()) runner->submit(path);
  });

  std::unique_ptr<platform::DebouncedNotifier> notifier;
  try {
    notifier = std::make_unique<platform::DebouncedNotifier>(
        kQuietTime, [queue, runner, state](platform::NotifierReport report) {
          forward_debounced_events(std::move(report), queue, runner, state);
        });
  } catch (const base::ServiceError& e) {
    base::log_error(kTarget, "Failed to create file watcher: {}", e.detail());
    co_return WatcherHandle();
  }

  auto control = std::make_shared<detail::WatcherControl>(std::move(notifier), queue, state, runner,
                                                          std::move(retries));
  for (const auto& [key, root] : state->watch_roots) {
    if (awaited.count(key) > 0) {
      if (platform::DebouncedNotifier* notifier = control->notifier()) {
        notifier->watch_when_present(root.path);
      }
      continue;
    }
    // Adding the watches walks the whole tree: a job for the blocking pool.
    struct Watched {
      std::vector<fs::path> links;
      std::optional<std::string> error;
    };
    auto task = runtime::run_blocking([control, path = root.path]() -> Watched {
      try {
        platform::DebouncedNotifier* notifier = control->notifier();
        if (notifier) return {notifier->watch(path), std::nullopt};
        return {};
      } catch (const base::ServiceError& e) {
        return {{}, e.detail()};
      } catch (const std::exception& e) {
        return {{}, std::string(e.what())};
      }
    });
    Watched watched = co_await std::move(task);
    if (watched.error)
      base::log_error(kTarget, "Failed to watch directory {}: {}", key, *watched.error);
    for (const auto& link : watched.links) log_link_skipped(link);
  }
  base::log_info(kTarget, "File watcher started");
  co_return WatcherHandle(std::move(control));
}

}  // namespace ormelk::watcher
