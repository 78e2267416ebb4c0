#include "app/api_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>

#include "api/http/server.hpp"
#include "api/routes/build_router.hpp"
#include "app/address.hpp"
#include "app/mdns_start.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/instance.hpp"
#include "platform/child_process.hpp"
#include "platform/host_name.hpp"
#include "platform/open_files.hpp"
#include "platform/signals.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "ormelk::api";

// Writes the instance identity and name; failures are warnings.
asio::awaitable<void> prepare_identity(std::shared_ptr<db::Database> db,
                                       std::optional<std::string> name) {
  auto uuid_job = [db]() -> std::string {
    try {
      auto guard = db->writer->lock();
      db::get_or_create_instance_uuid(guard.connection());
      return {};
    } catch (const base::ServiceError& error) {
      return error.detail();
    }
  };
  std::string uuid_error = co_await runtime::run_blocking(std::move(uuid_job));
  if (!uuid_error.empty()) {
    base::log_warn(kTarget, "Failed to initialize instance UUID: {}", uuid_error);
  }
  auto name_job = [db, name]() -> std::string {
    try {
      auto guard = db->writer->lock();
      db::set_instance_name(guard.connection(), name);
      return {};
    } catch (const base::ServiceError& error) {
      return error.detail();
    }
  };
  std::string name_error = co_await runtime::run_blocking(std::move(name_job));
  if (!name_error.empty()) base::log_warn(kTarget, "Failed to set instance name: {}", name_error);
}

// Completes at the first SIGINT or SIGTERM.
asio::awaitable<void> shutdown_signal_logged(platform::ShutdownSignals signals) {
  auto waiting = signals.wait();
  co_await std::move(waiting);
  base::log_info(kTarget, "Shutdown signal received, starting graceful shutdown");
}

}  // namespace

asio::awaitable<bool> probe_port_in_use(tcp::endpoint address) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  socket.close(ec);
  co_return true;
}

asio::awaitable<void> start_api_server(config::Config config, std::filesystem::path config_path,
                                       tcp::endpoint address, api::AppEventChannel app_events,
                                       api::AiEventChannel ai_events, ai::AiTaskQueue ai_queue,
                                       store::SharedSessionStore store,
                                       std::function<void()> listening) {
  std::shared_ptr<db::Database> db;
  if (const auto* database = store->database()) db = *database;
  std::shared_ptr<platform::ChildGroups> children = ai_queue.children;
  api::AppState state{std::move(config_path), config.server.api_key, std::move(app_events),
                      std::move(ai_events),   std::move(ai_queue),   std::move(store)};

  // The address actually bound decides: "[::1]" and a host that fell back
  // to 127.0.0.1 are loopback whatever the configured text says.
  if (!state.api_key && !address.address().is_loopback()) {
    base::log_warn(kTarget,
                   "Serving on {} without an API key: anyone on the network can read and change "
                   "this service",
                   config.server.host);
  }
  if (state.api_key && state.api_key->empty()) {
    base::log_warn(kTarget, "The configured API key is empty");
  }

  api::HostNames names{config.server.host, platform::machine_host_name().value_or("unknown")};
  auto router =
      std::make_shared<const api::Router>(api::build_router(std::move(state), std::move(names)));

  if (db) co_await prepare_identity(db, config.server.instance_name);

  if (co_await probe_port_in_use(address)) {
    std::string text = endpoint_text(address);
    base::log_error(kTarget,
                    "Port {} is already in use — another ormelk instance may be running. Use "
                    "`curl http://{}/health` to check.",
                    address.port(), text);
    throw base::ServiceError::api(fmt::format("Port {} already in use", address.port()));
  }

  bool announce = false;
  if (config.server.mdns_enabled) {
    bool local_only = config.server.host == "127.0.0.1" || config.server.host == "localhost";
    if (local_only || !db) {
      base::log_info(kTarget,
                     "mDNS disabled for localhost-only binding (set host = \"0.0.0.0\" to enable)");
    } else {
      announce = true;
    }
  }

  auto ex = co_await asio::this_coro::executor;
  // Each connection takes a descriptor: the limit goes as high as the system
  // lets, and the connections get what is left after the service's own files.
  const platform::OpenFilesLimit files = platform::raise_open_files_limit();
  api::ServerLimits limits;
  limits.max_connections = api::max_connections_within(files.soft, limits.max_connections);
  if (files.soft != files.before) {
    base::log_info(kTarget, "Open files limit raised from {} to {}; up to {} connections",
                   files.before, files.soft, limits.max_connections);
  } else {
    base::log_info(kTarget, "Open files limit {} (hard limit {}); up to {} connections", files.soft,
                   files.hard, limits.max_connections);
  }
  auto server = std::make_shared<api::HttpServer>(ex, router, limits);
  std::optional<mdns::MdnsHandle> announced;
  base::log_info(kTarget, "Listening on http://{}", endpoint_text(address));
  std::exception_ptr failure;
  try {
    // Caught before the port accepts anyone: a client that starts the
    // service and stops it at once gets the graceful shutdown too.
    platform::ShutdownSignals signals(ex);
    server->listen(address);
    const std::uint16_t bound_port = server->local_endpoint().port();
    if (address.port() == 0) base::log_info(kTarget, "Bound to port {}", bound_port);
    if (listening) listening();
    // Announced once bound, so that the announcement carries the port that
    // serves (the one the system chose for port 0).
    if (announce) {
      auto advertising = start_mdns_advertisement(config, db, bound_port);
      announced = co_await std::move(advertising);
    }
    // The signal watcher runs beside the server and starts its shutdown.
    // Running searches are stopped at once, so the drain does not wait on
    // them; the AI tool's processes are asked to end meanwhile.
    auto signal_failure = std::make_shared<std::exception_ptr>();
    asio::co_spawn(ex, shutdown_signal_logged(std::move(signals)),
                   [server, signal_failure, db, children](std::exception_ptr error) {
                     *signal_failure = error;
                     if (db) db->searches_stopped->stop();
                     children->begin_stop();
                     server->shutdown();
                   });
    co_await server->serve();
    if (*signal_failure) std::rethrow_exception(*signal_failure);
  } catch (...) {
    failure = std::current_exception();
  }
  if (announced) mdns::unregister_mdns_service(*announced);
  announced.reset();  // stops the responder once its goodbyes are out
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ormelk::app
