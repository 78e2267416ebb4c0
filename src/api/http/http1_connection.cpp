#include "api/http/http1_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>
#include <string>

#include "api/http/body_rate.hpp"
#include "api/http/browser_safety.hpp"
#include "api/http/http1_framing.hpp"
#include "api/http/http1_read.hpp"
#include "api/http/http1_write.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using OnDeadline = ServerConnection::OnDeadline;

namespace {

// After a refusal, what the client still sends is dropped for this long, up
// to this many bytes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;

HttpRequest to_request(RequestMessage& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

void copy_headers(const HttpResponse& response, http::fields& fields) {
  for (const auto& [name, value] : response.headers) fields.insert(name, value);
}

// Writes all of `buffers`. The write has the connection's write time-out
// from each byte the client takes (seen as the bytes it acknowledges, also
// while the send buffer is too full for a write to complete): a client that
// takes none for that long has the connection closed, one that reads slowly
// gets it all. What the
// send buffer did not take at once counts against the server's bound on
// held answers until it is written. While it waits the connection is
// Writing; afterwards Handling, until the caller says what comes next.
template <class Buffers>
asio::awaitable<void> send_all(ServerConnection& conn, const Buffers& buffers,
                               beast::error_code& ec) {
  beast::buffers_suffix<Buffers> rest(buffers);
  tcp::socket& socket = conn.stream().socket();
  conn.enter(ConnectionState::Writing);
  // What the send buffer takes at once goes without waiting (the socket is
  // non-blocking): only a write that has to wait for its client has that
  // client's progress watched.
  rest.consume(socket.write_some(rest, ec));
  if (ec == asio::error::would_block) ec = {};
  if (!ec && beast::buffer_bytes(rest) > 0) {
    conn.expect_progress(Clock::now());
    conn.unsent(beast::buffer_bytes(rest));
  }
  while (!ec && beast::buffer_bytes(rest) > 0) {
    const std::size_t n =
        co_await socket.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    rest.consume(n);
    const Clock::time_point now = Clock::now();
    conn.wrote(now);
    if (beast::buffer_bytes(rest) > 0) conn.expect_progress(now);
    conn.unsent(beast::buffer_bytes(rest));
  }
  conn.unsent(0);
  conn.expire_never();
  conn.enter(ConnectionState::Handling);
}

// The bytes Beast's serializer gives for its message: the header alone when
// the serializer is split, else the whole message.
template <class Serializer>
std::string serialized(Serializer& serializer, beast::error_code& ec) {
  std::string out;
  do {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      serializer.consume(n);
    });
  } while (!ec && !(serializer.is_done() || (serializer.is_header_done() && serializer.split())));
  return out;
}

// Writes a message through Beast's serializer (the answers only Beast frames
// right, and "100 Continue").
template <bool isRequest, class Body, class Fields>
asio::awaitable<void> send_message(ServerConnection& conn,
                                   http::message<isRequest, Body, Fields>& message,
                                   beast::error_code& ec) {
  http::serializer<isRequest, Body, Fields> serializer{message};
  const std::string bytes = serialized(serializer, ec);
  if (!ec) co_await send_all(conn, asio::buffer(bytes), ec);
}

// Writes the head, then the source's pieces one at a time, each made only
// once the one before has been written, so that a client that does not read
// holds one piece. A source that gives other than its announced size fails
// the write.
asio::awaitable<void> write_sourced(ServerConnection& conn, std::string head,
                                    std::shared_ptr<BodySource> source, beast::error_code& ec) {
  std::uint64_t left = source->size();
  std::string piece;
  while (left > 0) {
    std::optional<std::string> next = co_await source->next();
    if (!next || next->empty() || next->size() > left) {
      ec = asio::error::invalid_argument;
      co_return;
    }
    left -= next->size();
    piece = std::move(*next);
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(piece)};
    co_await send_all(conn, pieces, ec);
    if (ec) co_return;
    std::string().swap(head);
    std::string().swap(piece);
  }
  if (!head.empty()) co_await send_all(conn, asio::buffer(head), ec);
}

// Writes a fixed-body response: head and body in one gathered write.
asio::awaitable<void> write_plain(ServerConnection& conn, HttpResponse& response, unsigned version,
                                  bool keep_alive, beast::error_code& ec) {
  if (std::optional<std::string> head = http1_head(response, version, keep_alive)) {
    if (response.source) {
      co_await write_sourced(conn, std::move(*head), std::move(response.source), ec);
      co_return;
    }
    std::array<asio::const_buffer, 2> pieces{asio::buffer(*head), asio::buffer(response.body)};
    co_await send_all(conn, pieces, ec);
    co_return;
  }
  if (response.source) {
    // Only Beast frames this answer: the body is made whole first.
    std::shared_ptr<BodySource> source = std::move(response.source);
    while (response.body.size() < source->size()) {
      std::optional<std::string> piece = co_await source->next();
      if (!piece || piece->empty()) break;
      response.body += *piece;
    }
    if (response.body.size() != source->size()) {
      ec = asio::error::invalid_argument;
      co_return;
    }
  }
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  bool has_length = response.header("content-length").has_value();
  copy_headers(response, message.base());
  message.body() = std::move(response.body);
  if (!has_length) message.prepare_payload();
  message.keep_alive(keep_alive);
  co_await send_message(conn, message, ec);
}

// Writes the pieces of a streamed body until it ends or a write fails: as
// chunks for HTTP/1.1; for HTTP/1.0, which has no chunked framing, as the
// plain bytes of a body that ends when the caller closes the connection.
asio::awaitable<void> write_pieces(ServerConnection* conn, std::shared_ptr<BodyStream> body,
                                   bool chunked, beast::error_code* ec) {
  while (!*ec) {
    std::optional<std::string> piece = co_await body->next();
    if (!piece) break;
    if (chunked) {
      co_await send_all(*conn, http::make_chunk(asio::buffer(*piece)), *ec);
    } else {
      co_await send_all(*conn, asio::buffer(*piece), *ec);
    }
  }
}

// Reads and drops what the client sends while a streamed body is written.
// The end of the client's side (its close, a reset) stops the body at once,
// not at the next write.
asio::awaitable<void> watch_peer(tcp::socket* socket, std::shared_ptr<BodyStream> body) {
  std::array<char, 512> sink;
  beast::error_code ec;
  while (!ec) {
    co_await socket->async_read_some(asio::buffer(sink),
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  body->stop();
}

// Writes a streamed response until the stream ends or the client goes away.
asio::awaitable<void> write_streamed(ServerConnection& conn, HttpResponse& response,
                                     unsigned version, beast::error_code& ec) {
  using namespace asio::experimental::awaitable_operators;
  const bool chunked = version >= 11;
  http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
  copy_headers(response, message.base());
  message.chunked(chunked);
  message.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{message};
  serializer.split(true);
  const std::string header = serialized(serializer, ec);
  if (!ec) co_await send_all(conn, asio::buffer(header), ec);
  if (!ec) {
    co_await (write_pieces(&conn, response.stream, chunked, &ec) ||
              watch_peer(&conn.stream().socket(), response.stream));
  }
  if (!ec && chunked) co_await send_all(conn, http::make_chunk_last(), ec);
  response.stream->stop();
}

// Answers a request the connection ends with while the client may still be
// sending it (the parser refused it, its body is left unread, it came too
// slowly), then ends the sending side and drops what the client still sends
// for a short while, so that the answer is not lost to a reset from unread
// bytes.
asio::awaitable<void> refuse(ServerConnection& conn, HttpResponse* response, unsigned version) {
  beast::error_code ec;
  co_await write_plain(conn, *response, version, false, ec);
  if (ec) co_return;
  conn.enter(ConnectionState::Reading);
  conn.stream().socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.stream().expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  std::size_t dropped = 0;
  while (!ec && dropped < kLingerBytes) {
    dropped += co_await conn.stream().async_read_some(
        asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Answers a request the parser refused, or one whose time ran out; nothing
// for a connection that failed or closed.
asio::awaitable<void> refuse_failed(ServerConnection& conn, const beast::error_code& ec) {
  unsigned status = refusal_status(ec);
  if (conn.timed_out()) status = 408;
  if (status == 0) co_return;
  HttpResponse refusal = bare_refusal(status);
  co_await refuse(conn, &refusal, 11);
}

// The first value of the request's "authorization" field, if any.
std::optional<std::string_view> authorization_of(const http::request_header<>& header) {
  auto field = header.find(http::field::authorization);
  if (field == header.end()) return std::nullopt;
  return std::string_view(field->value());
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<ServerConnection> conn,
                                  std::shared_ptr<const Router> router, const ServerLimits& limits,
                                  beast::flat_buffer* buffer) {
  // Header, trailer and chunk lines wait unparsed in the buffer; bodies are
  // taken out as they arrive.
  const std::size_t max_buffered = 2 * std::size_t{limits.max_header_bytes};
  // A read of the request that its deadline cancelled ends it.
  const auto in_time = [conn = conn.get()](std::size_t) { return !conn->timed_out(); };
  bool first = true;
  while (!conn->stopping()) {
    conn->end_exchange();
    RequestParser parser;
    parser.header_limit(limits.max_header_bytes);
    parser.body_limit(boost::none);
    // Each request's header has its time from its first byte on: the first
    // request's started in read_wire_protocol.
    if (first) {
      conn->enter(ConnectionState::Reading);
      conn->answer_at_deadline();
    } else {
      conn->enter(ConnectionState::Waiting);
      if (buffer->size() == 0) {  // else it came along with the last one
        conn->expire_after(limits.idle_timeout);
        beast::error_code ec;
        std::size_t n = co_await conn->stream().async_read_some(
            buffer->prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        buffer->commit(n);
        if (ec) break;
      }
      conn->enter(ConnectionState::Reading);
      conn->expire_after(limits.request_timeout, OnDeadline::Answer);
    }
    first = false;
    beast::error_code ec = co_await read_request_part(&conn->stream(), buffer, &parser,
                                                      RequestPart::Header, max_buffered, in_time);
    if (ec) {
      co_await refuse_failed(*conn, ec);
      break;
    }
    conn->begin_exchange();
    auto& header = parser.get();

    // A head whose body cannot be delimited, that names no one host or
    // whose fields pass their bound is answered and the connection closed.
    FramingVerdict framing = judge_framing(header, limits.max_header_bytes);
    if (framing.refusal == 0) framing.refusal = adopt_absolute_form(header);
    if (framing.refusal != 0) {
      conn->expire_never();
      conn->enter(ConnectionState::Handling);
      HttpResponse refusal = bare_refusal(framing.refusal);
      co_await refuse(*conn, &refusal, header.version());
      break;
    }

    // A request the key check refuses is answered from its header: its
    // body, however large, is never read.
    if (!parser.is_done() &&
        router->refuses_key(header.method_string(), header.target(), authorization_of(header))) {
      conn->expire_never();
      conn->enter(ConnectionState::Handling);
      const unsigned version = header.version();
      HttpRequest head = to_request(header);
      auto refused = router->handle(std::move(head));
      HttpResponse refusal = co_await std::move(refused);
      co_await refuse(*conn, &refusal, version);
      break;
    }

    bool too_large = false;
    auto length = parser.content_length();
    if (length && *length > kMaxBodyBytes) {
      too_large = true;
    } else if (!parser.is_done()) {
      auto expect = header[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, header.version()};
        co_await send_message(*conn, go_on, ec);
        if (ec) break;
        conn->enter(ConnectionState::Reading);
      }
      // The body keeps up the minimum rate, counted from its start with
      // what came along with the header.
      BodyRateCheck rate(limits.body_rate, Clock::now());
      rate.add(buffer->size());
      conn->expire_at(rate.deadline(), OnDeadline::Answer);
      // What has arrived of the body, with the bytes read but not parsed
      // yet, counts against the server's bound on bodies being read; a body
      // for which no room can be made is refused.
      const auto held = [&] { return parser.get().body().size() + buffer->size(); };
      bool room = conn->body_arrived(held(), buffer->size(), Clock::now());
      const auto keeps_up = [&](std::size_t n) {
        rate.add(n);
        room = room && conn->body_arrived(held(), n, Clock::now());
        if (!conn->timed_out()) conn->expire_at(rate.deadline(), OnDeadline::Answer);
        return room && !conn->timed_out();
      };
      parser.body_limit(kMaxBodyBytes);
      if (room) {
        ec = co_await read_request_part(&conn->stream(), buffer, &parser, RequestPart::Message,
                                        max_buffered, keeps_up);
      }
      // The body is the handler's from here on, or dropped.
      conn->body_read();
      if (!room) {
        conn->expire_never();
        conn->enter(ConnectionState::Handling);
        HttpResponse refusal = bare_refusal(503);
        co_await refuse(*conn, &refusal, header.version());
        break;
      }
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        co_await refuse_failed(*conn, ec);
        break;
      }
    }
    // A running handler has no time limit while its client waits; once the
    // request time-out has passed, a client that has gone no longer holds
    // the connection, whether the handler ends or not.
    conn->expire_after(limits.request_timeout, OnDeadline::ClientGone);
    conn->enter(ConnectionState::Handling);

    auto& message = parser.get();
    unsigned version = message.version();
    bool keep_alive = message.keep_alive() && !too_large && !framing.close_after;
    HttpRequest request = to_request(message);
    request.body_too_large = too_large;
    if (too_large) request.body.clear();

    // A handler that may run long asks to learn when the client leaves.
    request.client_watch = conn;
    auto handled = router->handle(std::move(request));
    HttpResponse response = co_await std::move(handled);
    conn->stop_watch();
    if (too_large && !response.stream) {
      // The body is left unread.
      co_await refuse(*conn, &response, version);
      break;
    }
    if (response.stream) {
      conn->begin_streamed_answer(response.stream);
      co_await write_streamed(*conn, response, version, ec);
      conn->streamed_answer_done();
      break;
    }
    keep_alive = keep_alive && !conn->stopping();
    co_await write_plain(*conn, response, version, keep_alive, ec);
    if (ec || !keep_alive) break;
  }
}

}  // namespace ormelk::api
