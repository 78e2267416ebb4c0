// The file watcher: turns settled changes below the configured transcript
// folders into runs of process_file_event, one run per settled change of a
// path. Runs of one path never overlap (a change arriving while the path is
// being processed gives exactly one more run after it); different paths run
// in parallel.
//
// Start it once with start_file_watcher; it scans nothing at start. The
// returned handle stops it, explicitly or when dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "config/config.hpp"
#include "db/database.hpp"
#include "watcher/state.hpp"
#include "watcher/store.hpp"

namespace ormelk::watcher {

namespace detail {
class WatcherControl;
}

// Stops a running watcher when stop() is called or the handle is dropped:
// the notifier's thread and every folder watch end, "File watcher stopped"
// is logged once, paths already handed over are still processed and running
// file-event tasks finish. The handle of an idle watcher does nothing.
class WatcherHandle {
 public:
  WatcherHandle() = default;
  explicit WatcherHandle(std::shared_ptr<detail::WatcherControl> control);
  ~WatcherHandle();
  WatcherHandle(WatcherHandle&&) noexcept = default;
  WatcherHandle& operator=(WatcherHandle&& other) noexcept;
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;

  void stop();
  // True while a notifier is running for this handle.
  bool watching() const;

 private:
  std::shared_ptr<detail::WatcherControl> control_;
};

// Starts watching every enabled [[watch]] entry of `config` whose expanded
// path is an existing folder, each with its entry's parser name. Never
// fails: problems are logged and a handle is returned in every case. With
// `database` present (storage "db") the automatic AI triggering runs after
// each parse, on an AutoTrigger of the watcher's own; without it the
// ephemeral title trigger does. Both take their permits from `ai_queue`.
boost::asio::awaitable<WatcherHandle> start_file_watcher(
    config::Config config, std::filesystem::path config_path, SharedSessionStore store,
    AppEventSender app_events, AiEventSender ai_events, std::shared_ptr<db::Database> database,
    ai::AiTaskQueue ai_queue = {});

}  // namespace ormelk::watcher
