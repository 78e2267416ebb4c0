#include "api/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include "api/http/connection.hpp"
#include "api/http/h2/session.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ormelk::api";

// A strand for one connection. Over the I/O context's own executor rather
// than the type-erased one, the strand fits inside any_io_executor and every
// hand-over through it skips a shared, reference-counted copy.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* direct = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*direct);
  }
  return asio::make_strand(executor);
}

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

}  // namespace

std::size_t max_connections_within(std::uint64_t open_files, std::size_t wanted) {
  constexpr std::uint64_t kLeast = 16;
  const std::uint64_t left = open_files > kReservedFiles ? open_files - kReservedFiles : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, std::max(left, kLeast)));
}

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                       ServerLimits limits)
    : executor_(std::move(executor)),
      router_(std::move(router)),
      limits_(limits),
      http2_budget_(std::make_shared<h2::ServerBudget>(limits.http2_holds)),
      admission_(std::make_shared<Admission>(HeldBounds{
          limits.held_answer_bytes, limits.held_body_bytes,
          limits.http2_holds.answer_bytes_per_connection,
          limits.http2_holds.body_bytes_per_connection, limits.drain, limits.drain_limit})) {}

HttpServer::~HttpServer() = default;

void HttpServer::listen(const tcp::endpoint& endpoint) {
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor_));
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  // Accepted connections take the listener's send buffer.
  if (!ec && limits_.send_buffer_bytes > 0) {
    acceptor->set_option(asio::socket_base::send_buffer_size(limits_.send_buffer_bytes), ec);
  }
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
  admission_->for_each([force](const std::shared_ptr<AdmissionSlot>& slot) {
    std::static_pointer_cast<ServerConnection>(slot)->shut_down(force);
  });
}

asio::awaitable<bool> HttpServer::room_for_descriptor() {
  const std::size_t open = open_->load();
  if (!admission_->make_room()) co_return false;
  // The connection picked closes on its own strand; the descriptor is back
  // once it has ended.
  asio::steady_timer pause(executor_);
  for (int i = 0; i < 100 && open_->load() >= open && !stopping_; ++i) {
    pause.expires_after(std::chrono::milliseconds(1));
    beast::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

asio::awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer backoff(executor_);
  Clock::time_point last_warning{};
  while (!stopping_) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(
        connection_strand(executor_), asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) break;
    if (ec) {
      // Out of descriptors, the newcomer waits in the backlog while the
      // connection that has waited longest makes room for it.
      if (out_of_descriptors(ec) && co_await room_for_descriptor()) continue;
      // Any other failure (an aborted handshake) does not end serving.
      if (Clock::now() - last_warning >= std::chrono::seconds(1)) {
        last_warning = Clock::now();
        base::log_warn(kTarget, "Failed to accept connection: {}", ec.message());
      }
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (open_->load() >= limits_.max_connections && !admission_->make_room()) {
      socket.close(ec);
      continue;
    }
    auto conn = std::make_shared<ServerConnection>(std::move(socket), open_, admission_, limits_);
    admission_->add(conn);
    start_connection(std::move(conn), router_, limits_, http2_budget_);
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
