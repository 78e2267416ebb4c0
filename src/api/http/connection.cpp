#include "api/http/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "api/http/http1_connection.hpp"
#include "api/http/http2_preface.hpp"
#include "api/http/http2_session.hpp"
#include "api/http/peer_progress.hpp"
#include "base/log.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "ormelk::api";
// How long an HTTP/2 connection closed to make room has for its GOAWAY.
constexpr auto kGoawayGrace = std::chrono::seconds(1);
}  // namespace

ServerConnection::ServerConnection(tcp::socket socket,
                                   std::shared_ptr<std::atomic<std::size_t>> open,
                                   std::shared_ptr<Admission> admission, const ServerLimits& limits)
    : ServerConnection(std::move(socket), std::move(open), std::move(admission), limits,
                       std::make_shared<std::atomic<bool>>(false)) {}

ServerConnection::ServerConnection(tcp::socket socket,
                                   std::shared_ptr<std::atomic<std::size_t>> open,
                                   std::shared_ptr<Admission> admission, const ServerLimits& limits,
                                   std::shared_ptr<std::atomic<bool>> handling)
    : AdmissionSlot(Clock::now(), handling),
      stream(std::move(socket)),
      open_count(std::move(open)),
      admission(std::move(admission)),
      write_timeout(limits.write_timeout),
      in_flight(std::move(handling)),
      deadline_timer(stream.get_executor()),
      first_look_(std::min(limits.write_timeout, limits.request_timeout)) {
  ++*open_count;
}

ServerConnection::~ServerConnection() {
  unsent(0);
  reading_body(0);
  --*open_count;
}

void ServerConnection::unsent(std::size_t bytes) {
  if (bytes > unsent_) {
    admission->hold(*this, bytes - unsent_);
  } else {
    admission->release(*this, unsent_ - bytes);
  }
  unsent_ = bytes;
}

void ServerConnection::reading_body(std::size_t bytes) {
  if (bytes > reading_body_) {
    admission->hold_body(*this, bytes - reading_body_);
  } else {
    admission->release_body(*this, reading_body_ - bytes);
  }
  reading_body_ = bytes;
}

void ServerConnection::client_left() {
  if (gone) gone->stop();
  if (gone_wake) gone_wake->cancel();
}

void ServerConnection::park(bool parked) {
  enter(parked ? ConnectionState::Waiting : ConnectionState::Handling);
}

asio::awaitable<void> ServerConnection::until_gone() {
  auto signal = start();
  if (signal->stopped()) co_return;
  auto wake = std::make_shared<asio::steady_timer>(stream.get_executor(),
                                                   asio::steady_timer::time_point::max());
  gone_wake = wake;
  beast::error_code ec;
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (gone_wake == wake) gone_wake.reset();
}

void ServerConnection::stop_watch() {
  gone_wake.reset();
  if (!gone) return;
  gone.reset();
  beast::error_code ec;
  stream.socket().cancel(ec);
}

void ServerConnection::expire_at(Clock::time_point when, OnDeadline action) {
  deadline = when;
  on_deadline = action;
  if (deadline < deadline_timer.expiry()) deadline_timer.expires_at(deadline);
}

namespace {

// How often a write that waits is looked at for bytes its client took.
Clock::duration look_interval(Clock::duration write_timeout) {
  return std::max<Clock::duration>(write_timeout / 30, std::chrono::milliseconds(50));
}

}  // namespace

void ServerConnection::expect_progress(Clock::time_point now) {
  acked_ = bytes_acked(stream.socket().native_handle()).value_or(acked_);
  taken_at_ = now;
  // The first look comes no earlier than the deadline watcher's timer is
  // armed anyway, so a write that completes costs no re-arming; a client
  // seen to take bytes there counts as taking them then, which can only
  // make its time longer.
  expire_at(now + first_look_, OnDeadline::Progress);
}

bool ServerConnection::progressing(Clock::time_point now) {
  if (const auto acked = bytes_acked(stream.socket().native_handle()); acked && *acked != acked_) {
    acked_ = *acked;
    taken_at_ = now;
    wrote(now);
  }
  if (now - taken_at_ >= write_timeout) return false;
  expire_at(std::min(taken_at_ + write_timeout, now + look_interval(write_timeout)),
            OnDeadline::Progress);
  return true;
}

void ServerConnection::close() {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

void ServerConnection::close_to_make_room() {
  asio::post(stream.get_executor(), [conn = shared_from_this()] {
    // A request that began to be handled meanwhile is served; the new
    // connection then stays over the limit until one of them ends.
    if (conn->state() == ConnectionState::Handling) {
      conn->unpick();
      return;
    }
    conn->stopping = true;
    // A handler parked while it waits learns that its client is gone.
    conn->client_left();
    if (conn->http2) {
      // The client is told with a GOAWAY; a client that takes nothing is
      // cut off after a short grace.
      conn->http2->terminate();
      conn->expire_after(kGoawayGrace);
      return;
    }
    conn->close();
  });
}

namespace {

// Sets `gone` when the client closes its side (or the connection fails)
// while a request is handled; ends without setting it when the wait is
// cancelled or the client sends more (a pipelined request, left unread).
asio::awaitable<void> watch_client(std::shared_ptr<ServerConnection> conn,
                                   std::shared_ptr<runtime::StopSignal> gone) {
  if (conn->gone != gone) co_return;  // the handler ended before the watch began
  beast::error_code ec;
  co_await conn->stream.socket().async_wait(tcp::socket::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted || conn->gone != gone) co_return;
  if (ec) {
    conn->client_left();
    co_return;
  }
  char byte = 0;
  const ssize_t n =
      ::recv(conn->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    conn->client_left();
  }
}

}  // namespace

std::shared_ptr<const runtime::StopSignal> ServerConnection::start() {
  if (!gone) {
    gone = std::make_shared<runtime::StopSignal>();
    asio::co_spawn(stream.get_executor(), watch_client(shared_from_this(), gone), asio::detached);
  }
  return gone;
}

namespace {

// Reads until the first bytes tell the protocol; Undecided when the
// connection failed or timed out first. What was read stays in `buffer`.
// The first byte must come within the first-byte time-out; from then on the
// request time-out runs.
asio::awaitable<WireProtocol> read_wire_protocol(std::shared_ptr<ServerConnection> conn,
                                                 beast::flat_buffer* buffer,
                                                 const ServerLimits& limits) {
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

asio::awaitable<void> serve_http2(std::shared_ptr<ServerConnection> conn,
                                  std::shared_ptr<const Router> router, const ServerLimits& limits,
                                  std::shared_ptr<Http2Budget> budget, std::string received) {
  conn->expire_never();
  Http2Settings settings;
  settings.max_concurrent_streams = limits.max_concurrent_streams;
  settings.max_header_list_bytes = limits.max_header_bytes;
  settings.header_timeout = limits.request_timeout;
  settings.idle_timeout = limits.idle_timeout;
  settings.send_timeout = limits.write_timeout;
  settings.body_rate = limits.body_rate;
  settings.budget = std::move(budget);
  settings.in_flight = conn->in_flight;
  auto session = std::make_shared<Http2Session>(conn->stream.socket(), std::move(router), settings);
  conn->http2 = session;
  if (conn->stopping) session->shutdown();
  co_await session->run(std::move(received));
  conn->http2.reset();
}

// Closes the connection once its deadline has passed, or cancels the read
// of the request it is answered 408 for; ends with the connection's task.
// The timer is never armed more than `period` ahead, so a deadline set
// `period` from now is never earlier than armed and costs no re-arming (a
// request's time limit, set at each request's first byte).
asio::awaitable<void> watch_deadline(std::shared_ptr<ServerConnection> conn,
                                     Clock::duration period) {
  while (!conn->ended) {
    const Clock::time_point now = Clock::now();
    if (conn->deadline <= now) {
      if (conn->on_deadline == ServerConnection::OnDeadline::Progress && conn->progressing(now)) {
        continue;
      }
      if (conn->on_deadline != ServerConnection::OnDeadline::Answer) {
        conn->close();
        break;
      }
      // The reader answers 408 and sets the deadline of that answer; should
      // it have missed the cancel, the connection closes after a write's time.
      conn->timed_out = true;
      conn->expire_after(conn->write_timeout);
      beast::error_code ec;
      conn->stream.socket().cancel(ec);
      continue;
    }
    conn->deadline_timer.expires_at(conn->deadline - now > period ? now + period : conn->deadline);
    beast::error_code ec;
    co_await conn->deadline_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<ServerConnection> conn,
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
  conn->busy = false;
  conn->enter(ConnectionState::Waiting);
  conn->close();
  conn->ended = true;
  conn->deadline_timer.cancel();
}

}  // namespace

void start_connection(std::shared_ptr<ServerConnection> conn, std::shared_ptr<const Router> router,
                      const ServerLimits& limits, std::shared_ptr<Http2Budget> http2_budget) {
  auto ex = conn->stream.get_executor();
  asio::co_spawn(ex, watch_deadline(conn, limits.request_timeout), asio::detached);
  asio::co_spawn(
      ex, serve_connection(std::move(conn), std::move(router), limits, std::move(http2_budget)),
      asio::detached);
}

}  // namespace ormelk::api
