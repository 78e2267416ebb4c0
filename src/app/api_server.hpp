// The last step of the HTTP mode of start-up: the HTTP server of the service
// with what surrounds it (instance identity, port probe, mDNS announcement,
// shutdown on a signal).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>

#include "ai/queue.hpp"
#include "api/routes/app_state.hpp"
#include "config/config.hpp"
#include "store/store.hpp"

namespace ormelk::app {

// True when a TCP connection to `address` succeeds (closed at once).
boost::asio::awaitable<bool> probe_port_in_use(boost::asio::ip::tcp::endpoint address);

// Runs the HTTP server of the service until the shutdown signal: builds the
// state and router, writes the instance identity (database mode), refuses a
// taken port (Api "Port {} already in use"), announces the service over mDNS
// when that is on, the host is not local-only and a database is open, binds
// (Io on failure), serves and shuts down gracefully on SIGINT or SIGTERM
// (INFO "Shutdown signal received, starting graceful shutdown"). Calls
// `listening` (when given) once the address is bound, before serving; it
// must not wait. Returns when shut down; throws ServiceError.
boost::asio::awaitable<void> start_api_server(
    config::Config config, std::filesystem::path config_path,
    boost::asio::ip::tcp::endpoint address, api::AppEventChannel app_events,
    api::AiEventChannel ai_events, ai::AiTaskQueue ai_queue, store::SharedSessionStore store,
    std::function<void()> listening = {});

}  // namespace ormelk::app
