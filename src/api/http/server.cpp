#include "api/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "api/http/body_stream.hpp"
#include "api/http/http2_preface.hpp"
#include "api/http/http2_session.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "ormelk::api";
}

// One accepted connection. Its fields are touched only on its strand.
struct HttpServer::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;                    // a request is being read, handled or answered
  bool stopping = false;                // shutdown asked: end after the current exchange
  std::shared_ptr<BodyStream> body;     // the streamed body being written, if any
  std::shared_ptr<Http2Session> http2;  // set while the connection speaks HTTP/2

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

// Writes a fixed-body response.
asio::awaitable<void> write_plain(beast::tcp_stream& stream, HttpResponse& response,
                                  unsigned version, bool keep_alive, beast::error_code& ec) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  bool has_length = response.header("content-length").has_value();
  copy_headers(response, message.base());
  message.body() = std::move(response.body);
  if (!has_length) message.prepare_payload();
  message.keep_alive(keep_alive);
  co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
}

// Writes a streamed response as chunks until the stream ends or the client
// goes away.
asio::awaitable<void> write_streamed(beast::tcp_stream& stream, HttpResponse& response,
                                     unsigned version, beast::error_code& ec) {
  http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
  copy_headers(response, message.base());
  message.chunked(true);
  message.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{message};
  co_await http::async_write_header(stream, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  while (!ec) {
    std::optional<std::string> piece = co_await response.stream->next();
    if (!piece) break;
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    co_await asio::async_write(stream, http::make_chunk_last(),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  response.stream->stop();
}

// Reads until the first bytes tell the protocol; Undecided when the
// connection failed or timed out first. What was read stays in `buffer`.
asio::awaitable<WireProtocol> read_wire_protocol(std::shared_ptr<HttpServer::Connection> conn,
                                                 beast::flat_buffer* buffer, ServerLimits limits) {
  conn->stream.expires_after(limits.header_timeout);
  for (;;) {
    beast::error_code ec;
    std::size_t n = co_await conn->stream.async_read_some(
        buffer->prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return WireProtocol::Undecided;
    buffer->commit(n);
    auto bytes = buffer->cdata();
    WireProtocol protocol = detect_wire_protocol(
        std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    if (protocol != WireProtocol::Undecided) co_return protocol;
  }
}

asio::awaitable<void> serve_http2(std::shared_ptr<HttpServer::Connection> conn,
                                  std::shared_ptr<const Router> router, ServerLimits limits,
                                  std::string received) {
  conn->stream.expires_never();
  Http2Settings settings;
  settings.max_concurrent_streams = limits.max_concurrent_streams;
  settings.max_header_list_bytes = limits.max_header_bytes;
  settings.header_timeout = limits.header_timeout;
  settings.idle_timeout = limits.idle_timeout;
  auto session = std::make_shared<Http2Session>(conn->stream.socket(), std::move(router), settings);
  conn->http2 = session;
  if (conn->stopping) session->shutdown();
  co_await session->run(std::move(received));
  conn->http2.reset();
}

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Connection> conn,
                                       std::shared_ptr<const Router> router, ServerLimits limits) {
  beast::flat_buffer buffer;
  WireProtocol protocol = co_await read_wire_protocol(conn, &buffer, limits);
  if (protocol == WireProtocol::Http2) {
    auto bytes = buffer.cdata();
    std::string received(static_cast<const char*>(bytes.data()), bytes.size());
    co_await serve_http2(conn, router, limits, std::move(received));
  }
  if (protocol != WireProtocol::Http1) {
    conn->close();
    co_return;
  }
  bool first = true;
  while (!conn->stopping) {
    conn->busy = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.max_header_bytes);
    parser.body_limit(boost::none);
    // The first request's header time started with the protocol peek.
    if (!first) conn->stream.expires_after(limits.idle_timeout);
    first = false;
    beast::error_code ec;
    co_await http::async_read_header(conn->stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    conn->busy = true;
    conn->stream.expires_after(limits.header_timeout);

    bool too_large = false;
    auto length = parser.content_length();
    if (length && *length > kMaxBodyBytes) {
      too_large = true;
    } else if (!parser.is_done()) {
      auto& header = parser.get();
      auto expect = header[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, header.version()};
        co_await http::async_write(conn->stream, go_on,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      parser.body_limit(kMaxBodyBytes);
      co_await http::async_read(conn->stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        break;
      }
    }
    conn->stream.expires_never();  // a running handler has no time limit

    auto& message = parser.get();
    unsigned version = message.version();
    bool keep_alive = message.keep_alive() && !too_large;
    HttpRequest request = to_request(message);
    request.body_too_large = too_large;
    if (too_large) request.body.clear();

    auto handled = router->handle(std::move(request));
    HttpResponse response = co_await std::move(handled);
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
  conn->busy = false;
  conn->close();
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                       ServerLimits limits)
    : executor_(std::move(executor)), router_(std::move(router)), limits_(limits) {}

HttpServer::~HttpServer() = default;

void HttpServer::listen(const tcp::endpoint& endpoint) {
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(executor_));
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
    asio::post(acceptor_->get_executor(), [this] {
      beast::error_code ec;
      acceptor_->close(ec);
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

asio::awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer backoff(executor_);
  while (!stopping_) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(
        asio::make_strand(executor_), asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) break;
    if (ec) {
      // A failed accept (descriptor limit, aborted handshake) does not end serving.
      base::log_warn(kTarget, "Failed to accept connection: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (open_->load() >= limits_.max_connections) {
      socket.close(ec);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(conn);
      if (connections_.size() > 2 * limits_.max_connections) {
        connections_.remove_if([](const auto& weak) { return weak.expired(); });
      }
    }
    ++*open_;
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, serve_connection(conn, router_, limits_),
                   [open = open_, conn](std::exception_ptr error) {
                     if (error) conn->close();
                     --*open;
                   });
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
