// Reading HTTP/1.1 requests with the parsing done in the reading coroutine.
//
// Beast's own read operations parse inside the socket's completion handler,
// so a field the parser cannot hold (Beast throws std::length_error for a
// name or value of 65,534 bytes or more, which a chunked trailer can carry)
// escapes to the thread that runs the I/O context and the connection's task
// is dropped unanswered. Here such a field is the error header_limit, like a
// header over the limit, and the bytes held unparsed are bounded as well (a
// trailer section or chunk line without end).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ormelk::api {

// A request body kept as a string that grows as the body arrives: nothing
// is set aside for a declared length the client may never send.
struct ArrivingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestMessage = boost::beast::http::request<ArrivingBody>;
using RequestParser = boost::beast::http::request_parser<ArrivingBody>;

enum class RequestPart { Header, Message };

// Reads into `parser` from `stream` (through `buffer`, which keeps bytes
// read past the request) until the header, or the whole message, is done.
// Gives no error when it is; http::error::end_of_stream when the peer closed
// before a byte of it; http::error::buffer_overflow when more than
// `max_buffered` bytes would have to be held unparsed; otherwise the
// parser's or the socket's error. `on_read`, when given, is told the size of
// each read; its false ends the read with beast::error::timeout. The
// pointers must stay valid until it completes.
boost::asio::awaitable<boost::beast::error_code> read_request_part(
    boost::beast::tcp_stream* stream, boost::beast::flat_buffer* buffer, RequestParser* parser,
    RequestPart part, std::size_t max_buffered,
    const std::function<bool(std::size_t)>& on_read = {});

// The status that answers a request the parser refused: 431 for a header,
// trailer or field over a size bound, 400 for one that does not parse; 0
// when `ec` is no refusal (the peer went away, a time-out, a socket error,
// a body over its limit).
unsigned refusal_status(const boost::beast::error_code& ec);

}  // namespace ormelk::api
