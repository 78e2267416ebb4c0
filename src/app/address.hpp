// The listen address of the HTTP mode: resolving the configured host and
// port, and the address as log lines write it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace ormelk::app {

// "host:port" resolved, first address used; 127.0.0.1 with the port when it
// does not resolve. A bracketed IPv6 literal is accepted as well.
boost::asio::awaitable<boost::asio::ip::tcp::endpoint> resolve_server_address(std::string host,
                                                                              std::uint16_t port);

// "127.0.0.1:19420"; an IPv6 address in brackets ("[::1]:19420").
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ormelk::app
