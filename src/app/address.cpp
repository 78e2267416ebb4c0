#include "app/address.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace ormelk::app {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<tcp::endpoint> resolve_server_address(std::string host, std::uint16_t port) {
  // make_address takes an IPv6 literal without brackets, so "[::1]" becomes "::1" here.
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
    // An empty result and a thrown lookup error both fall through to the fallback.
    if (!results.empty()) co_return results.begin()->endpoint();
  } catch (const boost::system::system_error&) {
  }
  co_return fallback;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace ormelk::app
