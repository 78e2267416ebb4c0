// The start-up sequence: command line, logging, --init, configuration,
// overrides, process context, running mode, orderly end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ormelk::app {

// How the run ended: an exit status decided before the run proper (help,
// version, usage error), or the run's error, or success.
struct RunOutcome {
  int exit_status = 0;
  std::optional<base::ServiceError> error;
};

boost::asio::awaitable<RunOutcome> run_async_main(std::vector<std::string> argv);

}  // namespace ormelk::app
