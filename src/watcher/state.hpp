// WatcherState: what every file-event task of one running watcher shares.
// Built once by start_file_watcher and never changed afterwards, so tasks
// read it without locking; it lives as long as its last task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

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
};

using SharedWatcherState = std::shared_ptr<const WatcherState>;

}  // namespace ormelk::watcher
