#include "app/modes.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <mutex>

#include "ai/auto_trigger.hpp"
#include "ai/job_events.hpp"
#include "app/address.hpp"
#include "app/ai_recovery.hpp"
#include "app/api_server.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "mcp/server.hpp"
#include "platform/child_process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/scheduler.hpp"

namespace ormelk::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kTarget = "ormelk";

boost::asio::awaitable<void> start_watcher(AppContext* ctx) {
  model::AppEventSender app_events = [channel = ctx->app_events](model::SharedAppEvent event) {
    channel.send(std::move(event));
  };
  model::AiEventSender ai_events = [channel = ctx->ai_events](model::SharedAiEvent event) {
    channel.send(std::move(event));
  };
  // The watcher hands every parse that stored messages to the AI work: in
  // database mode to an automatic trigger of its own.
  ai::AiEventSink sink = ai::ai_event_sink(std::move(ai_events));
  std::shared_ptr<ai::SharedAutoTrigger> auto_trigger;
  if (ctx->db) {
    auto_trigger = std::make_shared<ai::SharedAutoTrigger>(
        ai::new_auto_trigger(ctx->config_path, ctx->db, sink, ctx->ai_queue));
  }
  auto hand_over = std::make_shared<const ai::AfterParseContext>(ai::AfterParseContext{
      ctx->config_path, ctx->store, std::move(sink), ctx->ai_queue, std::move(auto_trigger)});
  watcher::AfterParse after_parse = [hand_over](std::string session_id, std::uint64_t count) {
    return ai::trigger_ai_after_parse(hand_over, std::move(session_id), count);
  };
  // Tasks are built before they are awaited: g++ 12 mishandles temporaries
  // inside a co_await expression.
  auto task = watcher::start_file_watcher(ctx->config, ctx->store, std::move(app_events),
                                          std::move(after_parse));
  auto handle = co_await std::move(task);
  std::lock_guard lock(ctx->watcher_mutex);
  ctx->watcher.emplace(std::move(handle));
}

// The periodic maintenance (ranking, clean-ups, embedding refresh, WAL
// checkpoint) on a snapshot of the configuration.
boost::asio::awaitable<void> start_scheduler(AppContext* ctx) {
  model::AppEventSender app_events = [channel = ctx->app_events](model::SharedAppEvent event) {
    channel.send(std::move(event));
  };
  auto ex = co_await asio::this_coro::executor;
  scheduler::start_scheduler(ctx->config, ctx->db, std::move(app_events), ex);
}

// The start-up AI recovery runs beside the server from just before its
// start, so /health answers while the recovery waits for AI permits.
boost::asio::awaitable<void> start_ai_recovery(AppContext* ctx) {
  RecoveryInputs inputs{ctx->config, ctx->config_path, ctx->db,
                        ai::ai_event_sink([channel = ctx->ai_events](model::SharedAiEvent event) {
                          channel.send(std::move(event));
                        }),
                        ctx->ai_queue};
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn_detached(ex, recover_pending_ai_work(std::move(inputs)));
}

boost::asio::awaitable<void> run_api_server(AppContext* ctx) {
  auto resolve = resolve_server_address(ctx->config.server.host, ctx->config.server.port);
  auto address = co_await std::move(resolve);
  base::log_info(kTarget, "Starting API server on {}", endpoint_text(address));
  // With the database, the stored transcripts that changed while the service
  // was stopped are caught up once the API answers.
  std::function<void()> listening;
  if (ctx->db) {
    listening = [ctx] {
      std::lock_guard lock(ctx->watcher_mutex);
      if (ctx->watcher) ctx->watcher->catch_up_stored();
    };
  }
  auto serve = start_api_server(ctx->config, ctx->config_path, address, ctx->app_events,
                                ctx->ai_events, ctx->ai_queue, ctx->store, std::move(listening));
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
    auto job = [db = ctx->db] { mcp::run_mcp_server(db); };
    co_await runtime::run_blocking(std::move(job));
  } catch (const base::ServiceError& e) {
    failure = e.detail();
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
  if (ctx->db) co_await start_scheduler(ctx);
  std::exception_ptr failure;
  try {
    co_await start_ai_recovery(ctx);
    co_await run_api_server(ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  // No AI tool process outlives the service, however the server ended:
  // every run, with everything it started or left behind, gets the rest of
  // its grace after the stop began, then SIGKILL.
  auto children = ctx->ai_queue.children->finish_stop(platform::kChildStopGrace);
  co_await std::move(children);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ormelk::app
