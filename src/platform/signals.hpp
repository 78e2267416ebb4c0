// Waiting for the signals that ask the service to stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>

namespace ormelk::platform {

// SIGINT and SIGTERM, caught from the moment this is built (so a signal that
// arrives before anyone waits is not lost and does not end the process).
// Copies share one handler. Throws ServiceError (Api) "Failed to install
// Ctrl+C handler: {}" when the handler cannot be set.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(boost::asio::any_io_executor executor);

  // Completes once SIGINT or SIGTERM has arrived; afterwards the default
  // handling is back, so a second signal ends the process.
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<boost::asio::signal_set> signals_;
};

// Makes writes into a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the process (SIGPIPE ignored process-wide). Called once
// at start-up, before any thread.
void ignore_broken_pipes();

// Puts SIGCHLD back to its default handling when whoever started us left it
// ignored (or with SA_NOCLDWAIT), which would have the kernel reap our
// children before we can wait for them. Safe to call at any time.
void restore_child_signal();

}  // namespace ormelk::platform
