// AppState: what every HTTP handler receives, one copy per request.
//
// Built once by start_api_server and never changed. The path, the key and
// the storage choice are plain values; the rest are shared handles, so every
// copy reaches the same channels, permits, database and in-memory store.
// Exactly one of `db` and `ephemeral` is present: the one `storage` names.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ai/queue.hpp"
#include "api/events.hpp"
#include "config/config.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/semaphore.hpp"

namespace ormelk::db {
struct Database;
}
namespace ormelk::ephemeral {
class EphemeralStore;
}

namespace ormelk::api {

// The two event channels; start-up makes them with kEventChannelCapacity.
using AppEventSender = runtime::BroadcastSender<SharedAppEvent>;
using AiEventSender = runtime::BroadcastSender<SharedAiEvent>;
inline constexpr std::size_t kEventChannelCapacity = 256;
inline constexpr std::size_t kMaxEventStreams = 256;

struct AppState {
  std::filesystem::path config_path;   // the configuration routes load and save this file
  std::optional<std::string> api_key;  // server.api_key as it was at start
  AppEventSender app_events;           // every event stream subscribes here
  AiEventSender ai_events;             // AI jobs started over HTTP publish here
  ai::AiTaskQueue ai_queue;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<ephemeral::EphemeralStore> ephemeral;
  config::StorageBackend storage = config::StorageBackend::Db;
  // One permit per open event stream; a stream beyond them is refused (503).
  // Kept well below the server's connection limit, so streams alone cannot
  // take every connection.
  runtime::AsyncSemaphore event_streams{kMaxEventStreams};
};

}  // namespace ormelk::api
