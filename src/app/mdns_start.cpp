/*
 * Announces the running server over mDNS as an optional extra. start_mdns_advertisement wraps
 * advertise, which collects the instance UUID, host name and project count, then registers them on
 * a blocking thread. A failed registration travels back as a string in the variant and ends as a
 * warning, so the server start goes on without a handle.
 */
#include "app/mdns_start.hpp"

#include <exception>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "db/blocking.hpp"
#include "db/instance_async.hpp"
#include "db/project_queries.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::app {

namespace asio = boost::asio;

asio::awaitable<std::uint64_t> count_projects(std::shared_ptr<db::Database> db) {
  // The catch sits inside the job, so a failing query counts as 0 there. A negative count is also
  // made 0, since the cast would turn -1 into a huge unsigned number.
  auto job = [](SQLite::Database& connection) -> std::uint64_t {
    try {
      const std::int64_t count = db::count_projects(connection);
      return count > 0 ? static_cast<std::uint64_t>(count) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  };
  co_return co_await db::run_db_read_blocking(*db, std::move(job));
}

asio::awaitable<std::variant<mdns::MdnsHandle, std::string>> advertise(
    config::Config config, std::shared_ptr<db::Database> db, std::uint16_t port,
    mdns::ResponderStarter start) {
  std::string uuid;
  std::string uuid_error;
  try {
    auto creating = db::get_or_create_instance_uuid(db);
    uuid = co_await std::move(creating);
  } catch (const base::ServiceError& error) {
    // detail() leaves out the kind's prefix, because the message below supplies its own.
    uuid_error = error.detail();
  }
  if (!uuid_error.empty()) co_return fmt::format("Failed to get instance UUID: {}", uuid_error);

  std::string host = mdns::local_hostname();
  auto counting = count_projects(db);
  std::uint64_t projects = co_await std::move(counting);
  const auto& configured = config.server.instance_name;
  std::string instance = configured ? *configured : mdns::default_instance_name(host, uuid);
  // The record carries the configured name as an optional, apart from the resolved instance name,
  // and tells only whether an API key is set, not the key itself.
  mdns::MdnsServiceInfo info{std::string(base::kServiceVersion), uuid, host, configured, projects,
                             config.server.api_key.has_value()};

  // Starting the responder makes a thread and sockets: keep it off the I/O threads.
  auto job = [instance = std::move(instance), port, info = std::move(info),
              start = std::move(start)]() mutable {
    // The captured values are moved into the call, hence the mutable lambda, which can do its work
    // only once.
    return mdns::register_mdns_service(std::move(instance), port, std::move(info), start);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<std::optional<mdns::MdnsHandle>> start_mdns_advertisement(
    config::Config config, std::shared_ptr<db::Database> db, std::uint16_t port,
    mdns::ResponderStarter start) {
  constexpr std::string_view kApi = "ormelk::api";
  auto advertising = advertise(std::move(config), std::move(db), port, std::move(start));
  auto result = co_await std::move(advertising);
  if (auto* message = std::get_if<std::string>(&result)) {
    base::log_warn(kApi, "mDNS discovery unavailable: {} (continuing without it)", *message);
    co_return std::nullopt;
  }
  auto& handle = std::get<mdns::MdnsHandle>(result);
  // Having no interface is not a failure: the handle is returned either way and only the log line
  // differs.
  if (handle.responder().interfaces_in_use() == 0) {
    // The responder starts announcing once an interface comes up.
    base::log_warn(kApi,
                   "mDNS discovery waits for a network interface: none with IPv4 multicast is up");
  } else {
    base::log_info(kApi, "mDNS service discovery enabled on local network");
  }
  // handle refers into the local variant, so it has to be moved out explicitly.
  co_return std::move(handle);
}

}  // namespace ormelk::app
