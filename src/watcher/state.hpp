// WatcherState: what every file-event task of one running watcher shares.
// Built once by start_file_watcher and never changed afterwards, so tasks
// read it without locking; it lives as long as its last task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "ai/auto_trigger.hpp"
#include "ai/queue.hpp"
#include "api/events.hpp"
#include "db/database.hpp"
#include "watcher/roots.hpp"
#include "watcher/store.hpp"

namespace ormelk::watcher {

// Sends one event without waiting; an event that no client receives is
// dropped. Empty senders drop everything.
using AppEventSender = std::function<void(api::SharedAppEvent)>;
using AiEventSender = std::function<void(api::SharedAiEvent)>;

void publish(const AppEventSender& sender, api::AppEvent event);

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

struct WatcherState {
  std::filesystem::path config_path;  // the ephemeral title trigger reads it again
  WatchRoots watch_roots;
  SharedSessionStore store;
  AppEventSender app_events;
  AiEventSender ai_events;
  // Present exactly in database mode: the automatic AI triggering after a
  // parse works on it (see ai_hooks.hpp).
  std::shared_ptr<db::Database> trigger_database;
  // The process-wide AI task permits; the in-memory title trigger takes them.
  ai::AiTaskQueue ai_queue;
  // Database mode: the watcher's own automatic trigger, shared by every
  // file-event task and held by one of them at a time.
  std::shared_ptr<ai::SharedAutoTrigger> auto_trigger;
  std::shared_ptr<RefusedPaths> refused = std::make_shared<RefusedPaths>();
};

using SharedWatcherState = std::shared_ptr<const WatcherState>;

}  // namespace ormelk::watcher
