// AppState: what every route handler works with.
//
// Built once by the server start and never changed. The router's handlers
// share that one state through a SharedAppState: a request copies the
// pointer, never the state, and its handler reads the state by reference
// while its task holds the pointer. The transport never sees it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ai/cli/shared_check.hpp"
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
  // The tool-status route's lookups: concurrent requests share one.
  std::shared_ptr<ai::SharedCliCheck> cli_check = std::make_shared<ai::SharedCliCheck>();
};

// The one state of a router.
using SharedAppState = std::shared_ptr<const AppState>;

// A handler of a route group: the state, then what the router hands over.
using StateHandler = boost::asio::awaitable<HttpResponse> (*)(const AppState&, HttpRequest,
                                                              PathParams);

// Runs handler(*state, args...) in a task that holds `state`, so the state
// outlives the handler's task whatever becomes of the router meanwhile.
template <class... Args>
boost::asio::awaitable<HttpResponse> run_with_state(
    SharedAppState state, boost::asio::awaitable<HttpResponse> (*handler)(const AppState&, Args...),
    std::type_identity_t<Args>... args) {
  auto task = handler(*state, std::move(args)...);
  co_return co_await std::move(task);
}

// The router's handler for `handler` with `state` bound.
Handler with_state(SharedAppState state, StateHandler handler);

}  // namespace ormelk::api
