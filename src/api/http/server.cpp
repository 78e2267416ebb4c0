#include "api/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <limits>

#include "api/http/body_stream.hpp"
#include "api/http/http1_read.hpp"
#include "api/http/http1_write.hpp"
#include "api/http/http2_preface.hpp"
#include "api/http/http2_session.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "runtime/stop_signal.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "ormelk::api";
// After a refusal, what the client still sends is dropped for this long, up
// to this many bytes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;
}  // namespace

// One accepted connection. Its fields are touched only on its strand (but
// for the atomics, which the acceptor reads). It counts itself among the
// server's open connections for as long as it exists, however its task
// ends. As the ClientWatch of the HTTP/1.1 request being handled it watches
// the client when the handler asks.
struct HttpServer::Connection : ClientWatch, std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, std::shared_ptr<std::atomic<std::size_t>> open)
      : stream(std::move(socket)),
        open_count(std::move(open)),
        deadline_timer(stream.get_executor()) {
    ++*open_count;
    wait_for_request();
  }
  ~Connection() override { --*open_count; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  beast::tcp_stream stream;
  std::shared_ptr<std::atomic<std::size_t>> open_count;
  bool busy = false;      // a request's body is being read, or the request handled or answered
  bool stopping = false;  // shutdown asked: end after the current exchange
  std::shared_ptr<BodyStream> body;     // the streamed body being written, if any
  std::shared_ptr<Http2Session> http2;  // set while the connection speaks HTTP/2
  // Whether a request is in flight (handled or answered, on HTTP/2 any of
  // its streams); read by the acceptor, which never closes such a
  // connection to make room.
  std::shared_ptr<std::atomic<bool>> in_flight = std::make_shared<std::atomic<bool>>(false);
  // When the connection began waiting for its request (HTTP/1.1: since its
  // last answer, or since it was accepted), as a steady-clock count; the
  // acceptor makes room by closing the one waiting longest.
  std::atomic<Clock::rep> waiting_since{0};
  std::atomic<bool> making_room{false};  // picked by the acceptor to be closed
  // Set while a handler has its client watched (start()).
  std::shared_ptr<runtime::StopSignal> gone;
  // The time by which the current wait for the client must be over, or the
  // connection is closed (watch_deadline). Moving it later costs nothing;
  // the timer is re-armed only when it moves earlier than armed.
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer deadline_timer;
  bool ended = false;  // the connection's task is over: the watcher ends too

  void set_busy(bool value) {
    busy = value;
    if (!value) in_flight->store(false);
  }
  void wait_for_request() { waiting_since = Clock::now().time_since_epoch().count(); }

  std::shared_ptr<const runtime::StopSignal> start() override;
  // Ends the watch a handler asked for, if any.
  void stop_watch() {
    if (!gone) return;
    gone.reset();
    beast::error_code ec;
    stream.socket().cancel(ec);
  }

  void expire_after(Clock::duration limit) {
    deadline = Clock::now() + limit;
    if (deadline < deadline_timer.expiry()) deadline_timer.expires_at(deadline);
  }
  void expire_never() { deadline = Clock::time_point::max(); }

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }
};

namespace {

HttpRequest to_request(http::request<http::string_body>& message) {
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

// Writes the head, then the source's pieces one at a time, each made only
// once the one before has been written, so that a client that does not read
// holds one piece. A source that gives other than its announced size fails
// the write.
asio::awaitable<void> write_sourced(beast::tcp_stream& stream, std::string head,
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
    co_await asio::async_write(stream.socket(), pieces,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string().swap(head);
    std::string().swap(piece);
  }
  if (!head.empty()) {
    co_await asio::async_write(stream.socket(), asio::buffer(head),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Writes a fixed-body response: head and body in one gathered write.
asio::awaitable<void> write_plain(beast::tcp_stream& stream, HttpResponse& response,
                                  unsigned version, bool keep_alive, beast::error_code& ec) {
  if (std::optional<std::string> head = http1_head(response, version, keep_alive)) {
    if (response.source) {
      co_await write_sourced(stream, std::move(*head), std::move(response.source), ec);
      co_return;
    }
    std::array<asio::const_buffer, 2> pieces{asio::buffer(*head), asio::buffer(response.body)};
    co_await asio::async_write(stream.socket(), pieces,
                               asio::redirect_error(asio::use_awaitable, ec));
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
  co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
}

// Writes the pieces of a streamed body until it ends or a write fails: as
// chunks for HTTP/1.1; for HTTP/1.0, which has no chunked framing, as the
// plain bytes of a body that ends when the caller closes the connection.
asio::awaitable<void> write_pieces(beast::tcp_stream* stream, std::shared_ptr<BodyStream> body,
                                   bool chunked, beast::error_code* ec) {
  while (!*ec) {
    std::optional<std::string> piece = co_await body->next();
    if (!piece) break;
    if (chunked) {
      co_await asio::async_write(*stream, http::make_chunk(asio::buffer(*piece)),
                                 asio::redirect_error(asio::use_awaitable, *ec));
    } else {
      co_await asio::async_write(*stream, asio::buffer(*piece),
                                 asio::redirect_error(asio::use_awaitable, *ec));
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
asio::awaitable<void> write_streamed(beast::tcp_stream& stream, HttpResponse& response,
                                     unsigned version, beast::error_code& ec) {
  using namespace asio::experimental::awaitable_operators;
  const bool chunked = version >= 11;
  http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
  copy_headers(response, message.base());
  message.chunked(chunked);
  message.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{message};
  co_await http::async_write_header(stream, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    co_await (write_pieces(&stream, response.stream, chunked, &ec) ||
              watch_peer(&stream.socket(), response.stream));
  }
  if (!ec && chunked) {
    co_await asio::async_write(stream, http::make_chunk_last(),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  response.stream->stop();
}

// Reads until the first bytes tell the protocol; Undecided when the
// connection failed or timed out first. What was read stays in `buffer`.
// The first byte must come within the first-byte time-out; from then on the
// header time-out runs.
asio::awaitable<WireProtocol> read_wire_protocol(std::shared_ptr<HttpServer::Connection> conn,
                                                 beast::flat_buffer* buffer, ServerLimits limits) {
  conn->expire_after(limits.first_byte_timeout);
  for (;;) {
    beast::error_code ec;
    std::size_t n = co_await conn->stream.async_read_some(
        buffer->prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return WireProtocol::Undecided;
    if (buffer->size() == 0) conn->expire_after(limits.request_timeout);
    buffer->commit(n);
    auto bytes = buffer->cdata();
    WireProtocol protocol = detect_wire_protocol(
        std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    if (protocol != WireProtocol::Undecided) co_return protocol;
  }
}

asio::awaitable<void> serve_http2(std::shared_ptr<HttpServer::Connection> conn,
                                  std::shared_ptr<const Router> router, ServerLimits limits,
                                  std::shared_ptr<Http2Budget> budget, std::string received) {
  conn->expire_never();
  Http2Settings settings;
  settings.max_concurrent_streams = limits.max_concurrent_streams;
  settings.max_header_list_bytes = limits.max_header_bytes;
  settings.header_timeout = limits.request_timeout;
  settings.idle_timeout = limits.idle_timeout;
  settings.body_rate = limits.body_rate;
  settings.budget = std::move(budget);
  settings.in_flight = conn->in_flight;
  auto session = std::make_shared<Http2Session>(conn->stream.socket(), std::move(router), settings);
  conn->http2 = session;
  if (conn->stopping) session->shutdown();
  co_await session->run(std::move(received));
  conn->http2.reset();
}

// Answers a request the connection ends with while the client may still be
// sending it (the parser refused it, or its body is left unread), then ends
// the sending side and drops what the client still sends for a short while,
// so that the answer is not lost to a reset from unread bytes.
asio::awaitable<void> refuse(beast::tcp_stream* stream, HttpResponse* response, unsigned version) {
  beast::error_code ec;
  co_await write_plain(*stream, *response, version, false, ec);
  if (ec) co_return;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  stream->expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  std::size_t dropped = 0;
  while (!ec && dropped < kLingerBytes) {
    dropped += co_await stream->async_read_some(asio::buffer(sink),
                                                asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Sets `gone` when the client closes its side (or the connection fails)
// while a request is handled; ends without setting it when the wait is
// cancelled or the client sends more (a pipelined request, left unread).
asio::awaitable<void> watch_client(std::shared_ptr<HttpServer::Connection> conn,
                                   std::shared_ptr<runtime::StopSignal> gone) {
  if (conn->gone != gone) co_return;  // the handler ended before the watch began
  beast::error_code ec;
  co_await conn->stream.socket().async_wait(tcp::socket::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return;
  if (ec) {
    gone->stop();
    co_return;
  }
  char byte = 0;
  const ssize_t n =
      ::recv(conn->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    gone->stop();
  }
}

}  // namespace

std::shared_ptr<const runtime::StopSignal> HttpServer::Connection::start() {
  if (!gone) {
    gone = std::make_shared<runtime::StopSignal>();
    asio::co_spawn(stream.get_executor(), watch_client(shared_from_this(), gone), asio::detached);
  }
  return gone;
}

namespace {

// The first value of the request's "authorization" field, if any.
std::optional<std::string_view> authorization_of(const http::request_header<>& header) {
  auto field = header.find(http::field::authorization);
  if (field == header.end()) return std::nullopt;
  return std::string_view(field->value());
}

asio::awaitable<void> serve_http1(std::shared_ptr<HttpServer::Connection> conn,
                                  std::shared_ptr<const Router> router, ServerLimits limits,
                                  beast::flat_buffer* buffer) {
  // Header, trailer and chunk lines wait unparsed in the buffer; bodies are
  // taken out as they arrive.
  const std::size_t max_buffered = 2 * std::size_t{limits.max_header_bytes};
  bool first = true;
  while (!conn->stopping) {
    conn->set_busy(false);
    RequestParser parser;
    parser.header_limit(limits.max_header_bytes);
    parser.body_limit(boost::none);
    // Each request, header and body, has its time from its first byte on:
    // the first request's started in read_wire_protocol.
    if (!first) {
      conn->wait_for_request();
      if (buffer->size() == 0) {  // else it came along with the last one
        conn->expire_after(limits.idle_timeout);
        beast::error_code ec;
        std::size_t n = co_await conn->stream.async_read_some(
            buffer->prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        buffer->commit(n);
        if (ec) break;
      }
      conn->expire_after(limits.request_timeout);
    }
    first = false;
    beast::error_code ec = co_await read_request_part(&conn->stream, buffer, &parser,
                                                      RequestPart::Header, max_buffered);
    if (ec) {
      if (unsigned status = refusal_status(ec)) {
        HttpResponse refusal = empty_response(status);
        co_await refuse(&conn->stream, &refusal, 11);
      }
      break;
    }
    conn->set_busy(true);

    // A request the key check refuses is answered from its header: its
    // body, however large, is never read.
    auto& header = parser.get();
    if (!parser.is_done() &&
        router->refuses_key(header.method_string(), header.target(), authorization_of(header))) {
      const unsigned version = header.version();
      HttpRequest head = to_request(header);
      auto refused = router->handle(std::move(head));
      HttpResponse refusal = co_await std::move(refused);
      co_await refuse(&conn->stream, &refusal, version);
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
        co_await http::async_write(conn->stream, go_on,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      parser.body_limit(kMaxBodyBytes);
      ec = co_await read_request_part(&conn->stream, buffer, &parser, RequestPart::Message,
                                      max_buffered);
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        if (unsigned status = refusal_status(ec)) {
          HttpResponse refusal = empty_response(status);
          co_await refuse(&conn->stream, &refusal, 11);
        }
        break;
      }
    }
    conn->expire_never();  // a running handler has no time limit
    conn->in_flight->store(true);

    auto& message = parser.get();
    unsigned version = message.version();
    bool keep_alive = message.keep_alive() && !too_large;
    HttpRequest request = to_request(message);
    request.body_too_large = too_large;
    if (too_large) request.body.clear();

    // A handler that may run long asks to learn when the client leaves.
    request.client_watch = conn;
    auto handled = router->handle(std::move(request));
    HttpResponse response = co_await std::move(handled);
    conn->stop_watch();
    if (response.stream) {
      conn->body = response.stream;
      if (conn->stopping) response.stream->stop();
      co_await write_streamed(conn->stream, response, version, ec);
      conn->body.reset();
      break;
    }
    keep_alive = keep_alive && !conn->stopping;
    co_await write_plain(conn->stream, response, version, keep_alive, ec);
    if (ec || !keep_alive) break;
  }
}

// Closes the connection once its deadline has passed; ends with the
// connection's task. The timer is never armed more than `period` ahead, so
// a deadline set `period` from now is never earlier than armed and costs no
// re-arming (a request's time limit, set at each request's first byte).
asio::awaitable<void> watch_deadline(std::shared_ptr<HttpServer::Connection> conn,
                                     Clock::duration period) {
  while (!conn->ended) {
    const Clock::time_point now = Clock::now();
    if (conn->deadline <= now) {
      conn->close();
      break;
    }
    conn->deadline_timer.expires_at(conn->deadline - now > period ? now + period : conn->deadline);
    beast::error_code ec;
    co_await conn->deadline_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Serves one connection to its end. Nothing it throws leaves it: a fault
// ends this connection only.
asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Connection> conn,
                                       std::shared_ptr<const Router> router, ServerLimits limits,
                                       std::shared_ptr<Http2Budget> http2_budget) {
  try {
    beast::flat_buffer buffer;
    WireProtocol protocol = co_await read_wire_protocol(conn, &buffer, limits);
    if (protocol == WireProtocol::Http2) {
      auto bytes = buffer.cdata();
      std::string received(static_cast<const char*>(bytes.data()), bytes.size());
      co_await serve_http2(conn, router, limits, std::move(http2_budget), std::move(received));
    } else if (protocol == WireProtocol::Http1) {
      co_await serve_http1(conn, router, limits, &buffer);
    }
  } catch (const std::exception& error) {
    base::log_debug(kTarget, "Connection failed: {}", error.what());
  }
  conn->set_busy(false);
  conn->close();
  conn->ended = true;
  conn->deadline_timer.cancel();
}

// A strand for one connection. Over the I/O context's own executor rather
// than the type-erased one, the strand fits inside any_io_executor and every
// hand-over through it skips a shared, reference-counted copy.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* direct = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*direct);
  }
  return asio::make_strand(executor);
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                       ServerLimits limits)
    : executor_(std::move(executor)),
      router_(std::move(router)),
      limits_(limits),
      http2_budget_(std::make_shared<Http2Budget>(limits.http2_holds)) {}

HttpServer::~HttpServer() = default;

void HttpServer::listen(const tcp::endpoint& endpoint) {
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor_));
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw base::ServiceError::io(ec);
  acceptor_ = std::move(acceptor);
}

tcp::endpoint HttpServer::local_endpoint() const { return acceptor_->local_endpoint(); }

void HttpServer::shutdown() {
  if (stopping_.exchange(true)) return;
  if (acceptor_) {
    // The close runs later, possibly after serve() has returned and the
    // server is gone: it holds the acceptor itself.
    asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
      beast::error_code ec;
      acceptor->close(ec);
    });
  }
  for_each_connection(false);
}

void HttpServer::for_each_connection(bool force) {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto conn = it->lock();
    if (!conn) {
      it = connections_.erase(it);
      continue;
    }
    asio::post(conn->stream.get_executor(), [conn, force] {
      conn->stopping = true;
      if (conn->http2 && !force) {
        conn->http2->shutdown();
        return;
      }
      if (conn->body) conn->body->stop();
      if (!conn->busy || force) conn->close();
    });
    ++it;
  }
}

bool HttpServer::make_room() {
  std::shared_ptr<Connection> longest;
  {
    std::lock_guard lock(mutex_);
    Clock::rep since = std::numeric_limits<Clock::rep>::max();
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto conn = it->lock();
      if (!conn) {
        it = connections_.erase(it);
        continue;
      }
      if (!conn->in_flight->load() && !conn->making_room.load()) {
        const Clock::rep waiting = conn->waiting_since.load();
        if (waiting < since) {
          since = waiting;
          longest = std::move(conn);
        }
      }
      ++it;
    }
  }
  if (!longest) return false;
  longest->making_room = true;
  asio::post(longest->stream.get_executor(), [conn = longest] {
    // A request that began to be handled meanwhile is served; the new
    // connection then stays over the limit until one of them ends.
    if (conn->in_flight->load()) {
      conn->making_room = false;
      return;
    }
    conn->stopping = true;
    conn->close();
  });
  return true;
}

asio::awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer backoff(executor_);
  while (!stopping_) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(
        connection_strand(executor_), asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) break;
    if (ec) {
      // A failed accept (descriptor limit, aborted handshake) does not end serving.
      base::log_warn(kTarget, "Failed to accept connection: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (open_->load() >= limits_.max_connections && !make_room()) {
      socket.close(ec);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), open_);
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(conn);
      if (connections_.size() > 2 * limits_.max_connections) {
        connections_.remove_if([](const auto& weak) { return weak.expired(); });
      }
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, watch_deadline(conn, limits_.request_timeout), asio::detached);
    asio::co_spawn(ex, serve_connection(std::move(conn), router_, limits_, http2_budget_),
                   asio::detached);
  }
}

asio::awaitable<void> HttpServer::serve() {
  co_await asio::co_spawn(acceptor_->get_executor(), accept_loop(), asio::use_awaitable);
  // Draining: wait for open connections within the bound, then close the rest.
  asio::steady_timer timer(executor_);
  auto deadline = std::chrono::steady_clock::now() + limits_.drain_timeout;
  while (open_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (open_->load() > 0) {
    for_each_connection(true);
    auto close_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (open_->load() > 0 && std::chrono::steady_clock::now() < close_deadline) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace ormelk::api
