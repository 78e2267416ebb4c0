// Response bodies produced piece by piece: the event stream, and bodies of
// a known length made as the connection can send them.
//
// The connection that serves the response calls next() until it gives
// nothing, writing each piece the moment it comes, and calls stop() (on the
// same executor) when the server shuts down or the client is gone; a stopped
// stream's pending or next call gives nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ormelk::api {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  virtual void stop() = 0;
};

// A body whose length is known before it is sent, made one piece at a time
// as the connection takes it, so that an answer nobody reads holds about one
// piece instead of the whole body (a transcript's lines).
//
// The connection calls next() one call at a time and asks for a piece only
// once it can send it; the pieces, none of them empty, add up to size()
// bytes. A source that ends early (nullopt), gives an empty piece or more
// than its size fails the answer: the connection (on HTTP/2 the stream) is
// reset, since its length was already announced.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

}  // namespace ormelk::api
