// The server start's mDNS step: gathers what is announced (instance UUID,
// host name, project count) and hands those values to the mDNS
// registration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "db/database.hpp"
#include "mdns/service.hpp"

namespace ormelk::app {

// The number of rows of projects on the reader; 0 on any failure.
boost::asio::awaitable<std::uint64_t> count_projects(std::shared_ptr<db::Database> db);

// Builds the announcement from the database and the configuration and
// registers it on `port`: the handle, or the message of what failed
// ("Failed to get instance UUID: …" or one of register_mdns_service's).
boost::asio::awaitable<std::variant<mdns::MdnsHandle, std::string>> advertise(
    config::Config config, std::shared_ptr<db::Database> db, std::uint16_t port,
    mdns::ResponderStarter start);

// advertise() with the server start's log lines (target "ormelk::api"):
// INFO "mDNS service discovery enabled on local network" (WARN "mDNS
// discovery waits for a network interface: ..." instead while the responder
// has no interface to announce on), or WARN "mDNS discovery unavailable: {}
// (continuing without it)" and no handle. Never throws a failure of the
// announcement.
boost::asio::awaitable<std::optional<mdns::MdnsHandle>> start_mdns_advertisement(
    config::Config config, std::shared_ptr<db::Database> db, std::uint16_t port,
    mdns::ResponderStarter start = mdns::start_default_responder);

}  // namespace ormelk::app
