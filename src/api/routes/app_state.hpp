// AppState: what every route handler works with, one copy per request.
//
// Built once by the server start and never changed. The path and the key are
// plain values; the rest are shared handles, so every copy reaches the same
// channels, permits and store. Handlers are registered with the state
// captured (with_state); the transport never sees it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "ai/queue.hpp"
#include "api/http/router.hpp"
#include "model/events.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/semaphore.hpp"
#include "search/hybrid_search.hpp"
#include "store/store.hpp"

namespace ormelk::api {

// The two event channels; start-up makes them with kEventChannelCapacity.
using AppEventChannel = runtime::BroadcastSender<model::SharedAppEvent>;
using AiEventChannel = runtime::BroadcastSender<model::SharedAiEvent>;
inline constexpr std::size_t kMaxEventStreams = 256;

struct AppState {
  std::filesystem::path config_path;   // the configuration routes load and save this file
  std::optional<std::string> api_key;  // server.api_key as it was at start
  AppEventChannel app_events;          // every event stream subscribes here
  AiEventChannel ai_events;            // AI jobs started over HTTP publish here
  ai::AiTaskQueue ai_queue;
  store::SharedSessionStore store;  // the database or the in-memory store
  // One permit per open event stream; a stream beyond them is refused (503).
  // Kept well below the server's connection limit, so streams alone cannot
  // take every connection.
  runtime::AsyncSemaphore event_streams{kMaxEventStreams};
  // The query embedding of the hybrid memory searches: the process's
  // sentence model (tests put a stand-in here).
  search::QueryEmbedder query_embedder = search::embed_query;
};

// A handler of a route group: the state, then what the router hands over.
using StateHandler = boost::asio::awaitable<HttpResponse> (*)(AppState, HttpRequest, PathParams);

// The router's handler for `handler` with a copy of `state` bound.
Handler with_state(const AppState& state, StateHandler handler);

}  // namespace ormelk::api
