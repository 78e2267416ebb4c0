// Waiting for the signals that ask the service to stop.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ormelk::platform {

// Completes once SIGINT or SIGTERM arrives; afterwards the default handling
// is back, so a second signal ends the process. Throws ServiceError (Api)
// "Failed to install Ctrl+C handler: {}" when the handler cannot be set.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace ormelk::platform
