#include "app/modes.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/ai_event_bridge.hpp"
#include "api/server.hpp"
#include "app/ai_recovery.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "mcp/server.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "watcher/store.hpp"

namespace ormelk::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kTarget = "ormelk";

boost::asio::awaitable<void> start_watcher(AppContext* ctx) {
  watcher::SharedSessionStore store;
  if (ctx->db) {
    store = watcher::SessionStore::db(ctx->db);
  } else if (ctx->ephemeral) {
    store = watcher::SessionStore::ephemeral(ctx->ephemeral);
  } else {
    throw base::ServiceError::config("No storage backend configured");
  }
  watcher::AppEventSender app_events = [channel = ctx->app_events](api::SharedAppEvent event) {
    channel.send(std::move(event));
  };
  watcher::AiEventSender ai_events = [channel = ctx->ai_events](api::SharedAiEvent event) {
    channel.send(std::move(event));
  };
  // Tasks are built before they are awaited: g++ 12 mishandles temporaries
  // inside a co_await expression.
  auto task =
      watcher::start_file_watcher(ctx->config, ctx->config_path, store, std::move(app_events),
                                  std::move(ai_events), ctx->db, ctx->ai_queue);
  auto handle = co_await std::move(task);
  std::lock_guard lock(ctx->watcher_mutex);
  ctx->watcher.emplace(std::move(handle));
}

// The periodic maintenance (ranking, clean-ups, embedding refresh, WAL
// checkpoint) is not part of this build yet; this is where it starts.
void start_scheduler(AppContext*) {}

// The start-up AI recovery runs beside the server from just before its
// start, so /health answers while the recovery waits for AI permits.
boost::asio::awaitable<void> start_ai_recovery(AppContext* ctx) {
  RecoveryInputs inputs{ctx->config, ctx->config_path, ctx->db,
                        api::ai_event_sink([channel = ctx->ai_events](api::SharedAiEvent event) {
                          channel.send(std::move(event));
                        }),
                        ctx->ai_queue};
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn_detached(ex, recover_pending_ai_work(std::move(inputs)));
}

// "host:port" resolved, first address used; 127.0.0.1 with the port when it
// does not resolve. A bracketed IPv6 literal is accepted as well.
boost::asio::awaitable<tcp::endpoint> resolve_server_address(std::string host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::endpoint fallback(asio::ip::make_address_v4("127.0.0.1"), port);
  if (host.empty()) co_return fallback;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(literal, port);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  try {
    auto results = co_await resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, asio::use_awaitable);
    if (!results.empty()) co_return results.begin()->endpoint();
  } catch (const boost::system::system_error&) {
  }
  co_return fallback;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

boost::asio::awaitable<void> run_api_server(AppContext* ctx) {
  auto resolve = resolve_server_address(ctx->config.server.host, ctx->config.server.port);
  auto address = co_await std::move(resolve);
  base::log_info(kTarget, "Starting API server on {}", endpoint_text(address));
  auto serve = api::start_api_server(ctx->config, ctx->config_path, address, ctx->app_events,
                                     ctx->ai_events, ctx->ai_queue, ctx->db, ctx->ephemeral);
  co_await std::move(serve);
}

}  // namespace

boost::asio::awaitable<void> run_mcp_mode(std::unique_ptr<AppContext> ctx) {
  if (!ctx->db) throw base::ServiceError::config("MCP server requires storage = \"db\"");
  base::log_info("ormelk::mcp", "Starting MCP server (stdio mode)");
  std::optional<std::string> failure;
  std::string fault;
  try {
    // A named job: g++ 12 mishandles capturing temporaries in co_await arguments.
    auto job = [db = ctx->db] { return mcp::run_mcp_server(db); };
    failure = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (!fault.empty()) {
    base::log_error("ormelk::mcp", "MCP server task panicked: {}", fault);
    ctx.reset();
    throw base::ServiceError::api(fault);
  }
  if (failure) {
    base::log_error("ormelk::mcp", "MCP server error: {}", *failure);
    ctx.reset();
    throw base::ServiceError::api(*failure);
  }
  ctx.reset();
}

boost::asio::awaitable<void> run_http_mode(AppContext* ctx) {
  if (!ctx->config.watch.empty()) {
    base::log_info(kTarget, "Starting file watcher for {} watch paths", ctx->config.watch.size());
    co_await start_watcher(ctx);
  }
  if (ctx->db) start_scheduler(ctx);
  co_await start_ai_recovery(ctx);
  co_await run_api_server(ctx);
}

}  // namespace ormelk::app
