/*
 * Feeds socket bytes to a Beast parser in the calling coroutine until the wanted part of a request
 * is done, and maps a failure to an answer status. Each round parses what the buffer holds before
 * reading more, so bytes left from an earlier call go first. Buffer and parser are the caller's
 * and carry the state between calls.
 */
#include "api/http/http1_read.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <stdexcept>

namespace ormelk::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// One socket read as large as Beast's own reads.
constexpr std::size_t kReadSize = 64 * 1024;

bool part_done(const RequestParser& parser, RequestPart part) {
  return part == RequestPart::Header ? parser.is_header_done() : parser.is_done();
}

// Parses what the buffer holds. need_more when the parser wants more bytes.
beast::error_code parse_buffered(beast::flat_buffer& buffer, RequestParser& parser) {
  beast::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    return http::error::header_limit;
  }
  // Taken bytes leave the buffer even when ec is set, so after need_more just the unparsed tail
  // stays.
  buffer.consume(used);
  // No progress without an error would have read_request_part parse the same bytes forever;
  // need_more sends it to the socket.
  if (!ec && used == 0) return http::error::need_more;
  return ec;
}

}  // namespace

asio::awaitable<beast::error_code> read_request_part(
    beast::tcp_stream* stream, beast::flat_buffer* buffer, RequestParser* parser, RequestPart part,
    std::size_t max_buffered, const std::function<bool(std::size_t)>& on_read) {
  if (part == RequestPart::Message) parser->eager(true);
  while (!part_done(*parser, part)) {
    if (buffer->size() > 0) {
      beast::error_code ec = parse_buffered(*buffer, *parser);
      if (!ec) continue;
      if (ec != http::error::need_more) co_return ec;
    }
    // Past this check there is room for at least one byte and the subtraction cannot wrap: with a
    // bound of 100,000 and 90,000 held, room is 10,000.
    if (buffer->size() >= max_buffered) co_return http::error::buffer_overflow;
    const std::size_t room = std::min(kReadSize, max_buffered - buffer->size());
    beast::error_code ec;
    std::size_t n = co_await stream->async_read_some(buffer->prepare(room),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    buffer->commit(n);
    // Runs before ec is looked at, so a failed read is reported too, and a false outranks its
    // error.
    if (on_read && !on_read(n)) co_return beast::error::timeout;
    if (ec == asio::error::eof) {
      if (!parser->got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser->put_eof(ec);
      if (ec) co_return ec;
      if (!part_done(*parser, part)) co_return http::error::partial_message;
      co_return ec;
    }
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

unsigned refusal_status(const beast::error_code& ec) {
  // Error values are unique just within their category, so a socket error must not reach the
  // switch.
  if (ec.category() != http::make_error_code(http::error::header_limit).category()) return 0;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::header_limit:
    case http::error::buffer_overflow:
      return 431;
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::short_read:
    case http::error::body_limit:
    case http::error::need_more:
      return 0;
    default:
      return 400;
  }
}

}  // namespace ormelk::api
