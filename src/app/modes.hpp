// The two running modes that follow the process context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/context.hpp"

namespace ormelk::app {

// Runs the MCP server on the blocking pool until stdin ends. Takes the
// context over and releases it before returning. Throws ServiceError
// (Config without a database, Api when the server fails).
boost::asio::awaitable<void> run_mcp_mode(std::unique_ptr<AppContext> ctx);

// Starts the watcher (when watch entries exist), the scheduler and the AI
// recovery (database only), then serves HTTP until the shutdown signal.
boost::asio::awaitable<void> run_http_mode(AppContext* ctx);

}  // namespace ormelk::app
