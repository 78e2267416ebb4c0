#include "platform/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "base/error.hpp"

namespace ormelk::platform {

namespace asio = boost::asio;

asio::awaitable<void> shutdown_signal() {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) throw base::ServiceError::api("Failed to install Ctrl+C handler: " + ec.message());
  co_await signals.async_wait(asio::use_awaitable);
  signals.clear(ec);  // a second signal gets the default handling
}

}  // namespace ormelk::platform
