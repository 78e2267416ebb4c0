// The file watcher: turns settled changes below the configured transcript
// folders into runs of process_file_event, one run per settled change of a
// path. Runs of one path never overlap (a change arriving while the path is
// being processed gives exactly one more run after it); different paths run
// in parallel.
//
// Start it once with start_file_watcher; it scans nothing at start. Stored
// transcripts that changed while the service was stopped are offered once
// through catch_up_stored(). The returned handle stops it, explicitly or when
// dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "config/config.hpp"
#include "model/events.hpp"
#include "store/store.hpp"
#include "watcher/state.hpp"
#include "watcher/store_retry.hpp"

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

  // In the background: every transcript below the roots whose stored session
  // has a stored size other than the file's length is processed as a settled
  // change of that file, with the same bound on runs at a time; a stored
  // transcript that is gone offers the other transcript of its session id,
  // if one exists (see copies.hpp). Files the store does not know and things
  // other than regular files are left alone. Returns at once; logs how many it offers (INFO, also
  // none) or why it could not look (WARN). Does nothing on an idle or stopped watcher.
  void catch_up_stored() const;

 private:
  std::shared_ptr<detail::WatcherControl> control_;
};

// Starts watching every enabled [[watch]] entry of `config` whose expanded
// path is an existing folder, and each other one once it is a folder (looked
// for about once a second), each with its entry's parser name, storing
// into `store`, announcing on `app_events` and calling `after_parse` after
// each parse that stored messages. A store that failed for a cause that may
// pass is tried again after the delays of `retry_delays`. Never fails:
// problems are logged and a handle is returned in every case.
boost::asio::awaitable<WatcherHandle> start_file_watcher(config::Config config,
                                                         store::SharedSessionStore store,
                                                         model::AppEventSender app_events,
                                                         AfterParse after_parse,
                                                         RetryDelays retry_delays = {});

}  // namespace ormelk::watcher
