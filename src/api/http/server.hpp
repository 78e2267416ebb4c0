// The HTTP server: one coroutine per connection serving the router over
// HTTP/1.1 or HTTP/2 (chosen per connection from its first bytes).
#pragma once

#include "api/http/body_rate.hpp"
#include "api/http/http2_budget.hpp"
#include "api/http/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>

namespace ormelk::api {

struct ServerLimits {
  // A new connection that sends nothing for this long is closed.
  std::chrono::steady_clock::duration first_byte_timeout = std::chrono::seconds(5);
  // An HTTP/1.1 request, header and body, must be complete this long after
  // its first byte (for HTTP/2: a request's frames, counted from the last
  // read).
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  // A request body (HTTP/1.1, or an HTTP/2 stream's DATA) must keep up
  // this rate after its grace.
  BodyRate body_rate{};
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(10);
  // At this many open connections a new one makes room by closing the
  // connection that has waited longest for its next request (idle, or still
  // sending it); connections whose request is being handled or answered are
  // kept. When every one is, the new connection is closed at once.
  std::size_t max_connections = 1024;
  std::uint32_t max_header_bytes = 64 * 1024;
  std::uint32_t max_concurrent_streams = 100;  // per HTTP/2 connection
  // What HTTP/2 connections, each and all together, hold of request bodies
  // and of answers their clients have not taken.
  Http2HoldLimits http2_holds{};
};

// Serves one router on one listener. listen() and serve() are called once,
// in that order; shutdown() may be called from any thread at any time.
class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router,
             ServerLimits limits = {});
  ~HttpServer();

  // Binds (with SO_REUSEADDR) and listens. Throws ServiceError (Io).
  void listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts until shutdown(), then ends every event stream, closes idle
  // connections, lets in-flight requests finish within the drain bound and
  // closes the rest. Returns when that is done.
  boost::asio::awaitable<void> serve();

  // Starts the graceful shutdown. Idempotent.
  void shutdown();

  std::size_t open_connections() const { return open_->load(); }

  struct Connection;

 private:
  boost::asio::awaitable<void> accept_loop();
  // Picks the connection that has waited longest for its request and has it
  // closed; false when there is none.
  bool make_room();
  void for_each_connection(bool force);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  // Shared with each HTTP/2 connection, which may outlive the server.
  std::shared_ptr<Http2Budget> http2_budget_;
  // Shared with the close that shutdown() posts.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::atomic<bool> stopping_{false};
  // Shared with each connection, which counts itself here and may outlive
  // the server when it outlasts the drain bound.
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mutex_;
  std::list<std::weak_ptr<Connection>> connections_;  // oldest first
};

}  // namespace ormelk::api
