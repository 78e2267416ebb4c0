// AppContext: the process-wide record that start-up builds once the
// configuration is final, and from which the running modes hand clones to
// the watcher, the scheduler, the HTTP server and the MCP server.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ai/queue.hpp"
#include "api/routes/app_state.hpp"
#include "config/config.hpp"
#include "store/store.hpp"
#include "watcher/watcher.hpp"

namespace ormelk::app {

using api::AiEventChannel;
using api::AppEventChannel;

struct AppContext {
  AppContext(config::Config cfg, std::filesystem::path path, AppEventChannel app, AiEventChannel ai)
      : config(std::move(cfg)),
        config_path(std::move(path)),
        app_events(std::move(app)),
        ai_events(std::move(ai)),
        ai_queue(std::make_shared<platform::ChildGroups>(true)) {}

  config::Config config;
  std::filesystem::path config_path;
  AppEventChannel app_events;
  AiEventChannel ai_events;
  // The AI permits, and the registry of the AI tool's runs (each led by a
  // reaper of its own; the children the process inherited are reaped), which
  // the running modes stop at the end.
  ai::AiTaskQueue ai_queue;
  // Exactly one of the two stores is present: the one config.storage names.
  std::shared_ptr<db::Database> db;
  std::shared_ptr<ephemeral::EphemeralStore> ephemeral;
  // The same store behind the facade that everything but the MCP mode uses.
  store::SharedSessionStore store;
  // Filled once in HTTP mode; releasing it stops the watcher.
  std::mutex watcher_mutex;
  std::optional<watcher::WatcherHandle> watcher;
};

// Builds the channels (kEventChannelCapacity), the AI queue and the store:
// the database under expand_path(data_dir)/dovra.db for storage "db", an
// empty in-memory store for "ephemeral" (no folder is touched). Throws
// ServiceError (Io, Database).
std::unique_ptr<AppContext> new_app_context(config::Config config,
                                            std::filesystem::path config_path);

}  // namespace ormelk::app
