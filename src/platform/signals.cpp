/*
 * Sets how the process meets three kinds of signal: requests to stop, broken pipes and ended
 * children. The first are turned into a coroutine wait, the others are plain process-wide
 * settings.
 */
#include "platform/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <utility>

#include "base/error.hpp"

namespace ormelk::platform {

namespace asio = boost::asio;

ShutdownSignals::ShutdownSignals(asio::any_io_executor executor)
    : signals_(std::make_shared<asio::signal_set>(std::move(executor))) {
  boost::system::error_code ec;
  signals_->add(SIGINT, ec);
  if (!ec) signals_->add(SIGTERM, ec);
  if (ec) throw base::ServiceError::api("Failed to install Ctrl+C handler: " + ec.message());
}

asio::awaitable<void> ShutdownSignals::wait() const {
  // The coroutine's own reference keeps the signal set alive while it is suspended.
  auto signals = signals_;
  // A cancelled wait throws here and skips clear, so the signals stay caught.
  co_await signals->async_wait(asio::use_awaitable);
  boost::system::error_code ec;
  signals->clear(ec);  // a second signal gets the default handling
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void restore_child_signal() {
  struct sigaction now {};
  if (::sigaction(SIGCHLD, nullptr, &now) != 0) return;
  // Leaves a handler that somebody has installed alone.
  if (now.sa_handler != SIG_IGN && (now.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  sigemptyset(&fresh.sa_mask);
  ::sigaction(SIGCHLD, &fresh, nullptr);
}

}  // namespace ormelk::platform
