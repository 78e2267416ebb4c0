// The HTTP server: one coroutine per connection serving the router over
// HTTP/1.1 or HTTP/2 (chosen per connection from its first bytes).
#pragma once

#include "api/http/admission.hpp"
#include "api/http/body_rate.hpp"
#include "api/http/h2/budget.hpp"
#include "api/http/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace ormelk::api {

struct ServerLimits {
  // A new connection that sends nothing for this long is closed.
  std::chrono::steady_clock::duration first_byte_timeout = std::chrono::seconds(5);
  // An HTTP/1.1 request's header must be complete this long after its first
  // byte, or it is answered 408 (for HTTP/2: a request's frames, counted
  // from the last read).
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  // A request body (HTTP/1.1, or an HTTP/2 stream's DATA) must keep up
  // this rate after its grace; one that falls behind is answered 408.
  BodyRate body_rate{};
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // An HTTP/1.1 answer of which the client takes no byte for this long is
  // closed, and so is an HTTP/2 connection whose answers being sent have
  // none of their bytes taken; one read slowly but steadily is written whole.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(10);
  // At this many open connections a new one makes room by closing the
  // connection that has waited longest: for its next request (idle, or
  // still sending it) or for its client to take more of its answer.
  // Connections whose request is being handled are kept. When every one
  // is, the new connection is closed at once. The service sizes it from
  // its open-files limit (max_connections_within).
  std::size_t max_connections = 1024;
  // The kernel's send buffer of each connection (SO_SNDBUF, which Linux
  // doubles): what an answer nobody reads holds in the kernel. 0 leaves the
  // system's own, which grows to megabytes.
  int send_buffer_bytes = 64 * 1024;
  // What answers hold, over all connections of either protocol, that their
  // clients have not taken (HTTP/1.1: beyond the send buffers; HTTP/2: made
  // whole, or pieces of a streamed answer, and the share of each running
  // handler), and what request bodies hold (HTTP/1.1: what has arrived of
  // the body being read; HTTP/2: the windows opened to them and what
  // arrived until the handler takes it). When room is wanted in either,
  // the connections that would take longest to drain what they owe of it,
  // at the rate their clients drained it lately, are closed until it fits
  // (see Admission).
  std::size_t held_answer_bytes = 64 * 1024 * 1024;
  std::size_t held_body_bytes = 64 * 1024 * 1024;
  // How the clients' drain rates are measured, and the time to drain from
  // which a connection is closed for an HTTP/2 body waiting for credit.
  DrainRule drain{};
  std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(10);
  std::uint32_t max_header_bytes = 64 * 1024;
  std::uint32_t max_concurrent_streams = 100;  // per HTTP/2 connection
  // What each HTTP/2 connection may hold of request bodies and of answers
  // its clients have not taken, and the streams waiting and handlers
  // running of each and of all of them.
  h2::HoldLimits http2_holds{};
};

// Descriptors kept for what the service opens besides connections (the
// database and its journal, watched folders, the AI tool's pipes, the
// listener, logs).
inline constexpr std::uint64_t kReservedFiles = 128;

// The connection limit under an open-files limit of `open_files`: `wanted`,
// or what is left after kReservedFiles when that is less (at least 16).
std::size_t max_connections_within(std::uint64_t open_files, std::size_t wanted = 1024);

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
  // The open connections in `state`.
  std::size_t connections_in(ConnectionState state) { return admission_->count(state); }
  // What the answers of all connections hold that their clients have not
  // taken (with the shares of the HTTP/2 handlers running).
  std::size_t held_answer_bytes() const { return admission_->held(); }
  // What the request bodies of all connections hold.
  std::size_t held_body_bytes() const { return admission_->held_bodies(); }
  // Requests waiting for room for their bodies.
  std::size_t bodies_waiting_for_room() const { return admission_->body_pool()->waiting(); }
  // HTTP/2 streams received and waiting to be handled, and the handlers of
  // HTTP/2 streams running (those whose client has gone included).
  std::size_t http2_waiting_streams() const { return http2_budget_->waiting->held(); }
  std::size_t http2_handlers_running() const { return http2_budget_->handlers_running(); }
  // HTTP/2 connections waiting in line for one of the server's handler slots.
  std::size_t http2_connections_in_line() const { return http2_budget_->handlers.waiting(); }

 private:
  boost::asio::awaitable<void> accept_loop();
  // After an accept failed for want of descriptors: makes room and waits
  // until a connection has closed (bounded); false when none could be.
  boost::asio::awaitable<bool> room_for_descriptor();
  void for_each_connection(bool force);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  // Shared with each HTTP/2 connection, which may outlive the server.
  std::shared_ptr<h2::ServerBudget> http2_budget_;
  // Shared with the close that shutdown() posts.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::atomic<bool> stopping_{false};
  // Shared with each connection, which counts itself here and may outlive
  // the server when it outlasts the drain bound.
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Shared with each connection, which may outlive the server.
  std::shared_ptr<Admission> admission_;
};

}  // namespace ormelk::api
