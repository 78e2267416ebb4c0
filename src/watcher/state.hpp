// WatcherState: what every file-event task of one running watcher shares.
// Built once by start_file_watcher and never changed afterwards, so tasks
// read it without locking; it lives as long as its last task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "model/events.hpp"
#include "store/store.hpp"
#include "watcher/piece_limits.hpp"
#include "watcher/roots.hpp"

namespace ormelk::watcher {

// Called after every parse that stored messages, with the session's message
// count afterwards; start-up wires it to the AI hand-over. An empty hook does
// nothing.
using AfterParse = std::function<boost::asio::awaitable<void>(std::string session_id,
                                                              std::uint64_t message_count)>;

// Paths refused because something other than a regular file stands there,
// so that each is logged once until it holds a regular file again or is
// gone. Thread-safe.
class RefusedPaths {
 public:
  // True the first time `path` is refused since it was last forgotten.
  bool first_refusal(const std::filesystem::path& path);
  void forget(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// Transcripts the notifier saw shorter than before since their last run:
// their earlier bytes may have been replaced, so the next run reads them
// whole. Thread-safe.
class ShrunkPaths {
 public:
  void mark(const std::filesystem::path& path);
  // True when `path` was marked; the mark is gone afterwards.
  bool take(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// Hands a path to the running watcher as a settled change of it, once bound
// to the watcher's runs; unbound (a state without a running watcher) it
// drops the path. Thread-safe.
class PathOffers {
 public:
  using Submit = std::function<void(const std::filesystem::path&)>;
  void bind(Submit submit);
  void offer(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  Submit submit_;
};

struct WatcherState {
  WatchRoots watch_roots;
  store::SharedSessionStore store;
  model::AppEventSender app_events;
  AfterParse after_parse;
  std::shared_ptr<RefusedPaths> refused = std::make_shared<RefusedPaths>();
  // Transcripts that could not be opened (permission denied, say).
  std::shared_ptr<RefusedPaths> unreadable = std::make_shared<RefusedPaths>();
  // Transcripts refused because their session id is held by another one.
  std::shared_ptr<RefusedPaths> held_elsewhere = std::make_shared<RefusedPaths>();
  // Transcripts to read whole at their next run.
  std::shared_ptr<ShrunkPaths> shrunk = std::make_shared<ShrunkPaths>();
  PieceLimits piece_limits = {};
  // Paths this watcher's runs offer to it (the copy of a session whose
  // transcript went).
  std::shared_ptr<PathOffers> offers = std::make_shared<PathOffers>();
};

using SharedWatcherState = std::shared_ptr<const WatcherState>;

}  // namespace ormelk::watcher
