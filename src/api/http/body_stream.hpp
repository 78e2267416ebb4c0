// A response body produced piece by piece (the event stream).
//
// The connection that serves the response calls next() until it gives
// nothing, writing each piece the moment it comes, and calls stop() (on the
// same executor) when the server shuts down or the client is gone; a stopped
// stream's pending or next call gives nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace ormelk::api {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  virtual void stop() = 0;
};

}  // namespace ormelk::api
