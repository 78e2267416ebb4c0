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

#include "api/http/h2/preface.hpp"
#include "api/http/h2/session.hpp"
#include "api/http/http1_connection.hpp"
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
// How often a handled request's client is looked at once its request has
// been handled for the request time-out.
constexpr auto kClientLook = std::chrono::seconds(1);

// Whether the client of `socket` has closed its side or failed the
// connection, as far as can be told without reading (a byte it sent stays
// unread).
bool client_has_gone(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}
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
      stream_(std::move(socket)),
      fd_(stream_.socket().native_handle()),
      open_count_(std::move(open)),
      admission_(std::move(admission)),
      write_timeout_(limits.write_timeout),
      in_flight_(std::move(handling)),
      deadline_timer_(stream_.get_executor()),
      first_look_(std::min(limits.write_timeout, limits.request_timeout)) {
  // Writes try the socket's send buffer before they wait (send_all), and
  // nothing here waits in a call on the socket.
  beast::error_code ec;
  stream_.socket().non_blocking(true, ec);
  ++*open_count_;
}

ServerConnection::~ServerConnection() {
  unsent_.reset();
  reading_body_.reset();
  --*open_count_;
}

// The accounts exist once the server has counted the connection (before
// its task starts).
void ServerConnection::unsent(std::size_t bytes, Clock::time_point now) {
  if (!unsent_ && bytes > 0) unsent_ = answers()->none();
  if (bytes < unsent_.bytes()) ledger()->drained(Pool::Answers, unsent_.bytes() - bytes, now);
  if (bytes > 0 || unsent_.bytes() > 0) unsent_.resize(bytes);
}

bool ServerConnection::body_arrived(std::size_t held, std::size_t bytes, Clock::time_point now) {
  ledger()->drained(Pool::Bodies, bytes, now);
  if (!reading_body_) reading_body_ = bodies()->none();
  if (held <= reading_body_.bytes()) {
    reading_body_.shrink_to(held);
    return true;
  }
  Reservation more = bodies()->admit(held - reading_body_.bytes());
  if (!more) return false;
  reading_body_.absorb(std::move(more));
  return true;
}

void ServerConnection::body_read() { reading_body_.reset(); }

void ServerConnection::client_left() {
  if (gone_) gone_->stop();
  if (gone_wake_) gone_wake_->cancel();
}

void ServerConnection::park(bool parked) {
  enter(parked ? ConnectionState::Waiting : ConnectionState::Handling);
}

asio::awaitable<void> ServerConnection::until_gone() {
  auto signal = start();
  if (signal->stopped()) co_return;
  auto wake = std::make_shared<asio::steady_timer>(stream_.get_executor(),
                                                   asio::steady_timer::time_point::max());
  gone_wake_ = wake;
  beast::error_code ec;
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (gone_wake_ == wake) gone_wake_.reset();
}

void ServerConnection::stop_watch() {
  gone_wake_.reset();
  if (!gone_) return;
  gone_.reset();
  beast::error_code ec;
  stream_.socket().cancel(ec);
}

void ServerConnection::expire_at(Clock::time_point when, OnDeadline action) {
  deadline_ = when;
  on_deadline_ = action;
  if (deadline_ < deadline_timer_.expiry()) deadline_timer_.expires_at(deadline_);
}

namespace {

// How often a write that waits is looked at for bytes its client took.
Clock::duration look_interval(Clock::duration write_timeout) {
  return std::max<Clock::duration>(write_timeout / 30, std::chrono::milliseconds(50));
}

}  // namespace

void ServerConnection::expect_progress(Clock::time_point now) {
  acked_ = bytes_acked(stream_.socket().native_handle()).value_or(acked_);
  taken_at_ = now;
  // The first look comes no earlier than the deadline watcher's timer is
  // armed anyway, so a write that completes costs no re-arming; a client
  // seen to take bytes there counts as taking them then, which can only
  // make its time longer.
  expire_at(now + first_look_, OnDeadline::Progress);
}

bool ServerConnection::progressing(Clock::time_point now) {
  if (const auto acked = bytes_acked(stream_.socket().native_handle()); acked && *acked != acked_) {
    acked_ = *acked;
    taken_at_ = now;
    wrote(now);
  }
  if (now - taken_at_ >= write_timeout_) return false;
  expire_at(std::min(taken_at_ + write_timeout_, now + look_interval(write_timeout_)),
            OnDeadline::Progress);
  return true;
}

bool ServerConnection::client_present(Clock::time_point now) {
  if (client_has_gone(stream_.socket())) return false;
  expire_at(now + kClientLook, OnDeadline::ClientGone);
  return true;
}

// Only an HTTP/1.1 connection is looked at: an HTTP/2 one learns that its
// client has gone from its own reads.
bool ServerConnection::client_gone() const {
  if (in_flight_->load()) return false;
  const int fd = fd_.load();
  if (fd < 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void ServerConnection::close() {
  if (http2_) {
    http2_->close_socket();
    return;
  }
  fd_ = -1;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

void ServerConnection::close_to_make_room(RoomFor why) {
  asio::post(stream_.get_executor(), [conn = shared_from_this(), why] {
    // A request that began to be handled meanwhile is served; the new
    // connection then stays over the limit until one of them ends. Bytes
    // given back or progress made meanwhile keep it too.
    // A holder that no longer owes the pool, or drains it fast now, stays.
    const bool keep = why == RoomFor::Connection
                          ? conn->state() == ConnectionState::Handling &&
                                (conn->http2_ || !client_has_gone(conn->stream_.socket()))
                          : conn->admission_->keeps(*conn, why);
    if (keep) {
      conn->unpick();
      return;
    }
    conn->stopping_ = true;
    // A handler parked while it waits learns that its client is gone.
    conn->client_left();
    if (conn->http2_) {
      // The client is told with a GOAWAY, and which of its streams it may
      // send again; a client that takes nothing is cut off after a short
      // grace.
      conn->http2_->close_for_room();
      conn->expire_after(kGoawayGrace);
      return;
    }
    conn->close();
  });
}

void ServerConnection::shut_down(bool force) {
  asio::post(stream_.get_executor(),
             [conn = shared_from_this(), force] { conn->stop_here(force); });
}

void ServerConnection::stop_here(bool force) {
  stopping_ = true;
  if (http2_ && !force) {
    http2_->shutdown();
    return;
  }
  if (body_) body_->stop();
  if (!busy_ || force) close();
}

void ServerConnection::begin_streamed_answer(std::shared_ptr<BodyStream> body) {
  body_ = std::move(body);
  if (stopping_) body_->stop();
}

void ServerConnection::attach_http2(std::shared_ptr<h2::Session> session) {
  http2_ = std::move(session);
  if (stopping_) http2_->shutdown();
}

// Sets `gone` when the client closes its side (or the connection fails)
// while a request is handled; ends without setting it when the wait is
// cancelled or the client sends more (a pipelined request, left unread).
asio::awaitable<void> ServerConnection::watch_client(std::shared_ptr<ServerConnection> conn,
                                                     std::shared_ptr<runtime::StopSignal> gone) {
  if (conn->gone_ != gone) co_return;  // the handler ended before the watch began
  beast::error_code ec;
  co_await conn->stream_.socket().async_wait(tcp::socket::wait_read,
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted || conn->gone_ != gone) co_return;
  if (ec) {
    conn->client_left();
    co_return;
  }
  if (client_has_gone(conn->stream_.socket())) conn->client_left();
}

std::shared_ptr<const runtime::StopSignal> ServerConnection::start() {
  if (!gone_) {
    gone_ = std::make_shared<runtime::StopSignal>();
    asio::co_spawn(stream_.get_executor(), watch_client(shared_from_this(), gone_), asio::detached);
  }
  return gone_;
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
    std::size_t n = co_await conn->stream().async_read_some(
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
                                  std::shared_ptr<h2::ServerBudget> budget, std::string received) {
  conn->expire_never();
  h2::Settings settings;
  settings.max_concurrent_streams = limits.max_concurrent_streams;
  settings.max_header_list_bytes = limits.max_header_bytes;
  settings.header_timeout = limits.request_timeout;
  settings.idle_timeout = limits.idle_timeout;
  settings.send_timeout = limits.write_timeout;
  settings.body_rate = limits.body_rate;
  settings.budget = std::move(budget);
  settings.in_flight = conn->in_flight();
  settings.ledger = conn->ledger();
  // The session owns the socket from here on.
  auto session =
      std::make_shared<h2::Session>(conn->stream().release_socket(), std::move(router), settings);
  conn->attach_http2(session);
  co_await session->run(std::move(received));
  conn->detach_http2();
}

}  // namespace

// The timer is never armed more than `period` ahead, so a deadline set
// `period` from now is never earlier than armed and costs no re-arming (a
// request's time limit, set at each request's first byte).
asio::awaitable<void> ServerConnection::watch_deadline(std::shared_ptr<ServerConnection> conn,
                                                       Clock::duration period) {
  while (!conn->ended_) {
    const Clock::time_point now = Clock::now();
    if (conn->deadline_ <= now) {
      if (conn->on_deadline_ == OnDeadline::Progress && conn->progressing(now)) {
        continue;
      }
      if (conn->on_deadline_ == OnDeadline::ClientGone) {
        if (conn->client_present(now)) continue;
        // The handler may never end: its connection is not held for it.
        conn->client_left();
      }
      if (conn->on_deadline_ != OnDeadline::Answer) {
        conn->close();
        break;
      }
      // The reader answers 408 and sets the deadline of that answer; should
      // it have missed the cancel, the connection closes after a write's time.
      conn->timed_out_ = true;
      conn->expire_after(conn->write_timeout_);
      beast::error_code ec;
      conn->stream_.socket().cancel(ec);
      continue;
    }
    conn->deadline_timer_.expires_at(conn->deadline_ - now > period ? now + period
                                                                    : conn->deadline_);
    beast::error_code ec;
    co_await conn->deadline_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void ServerConnection::finish() {
  busy_ = false;
  enter(ConnectionState::Waiting);
  close();
  ended_ = true;
  deadline_timer_.cancel();
}

namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<ServerConnection> conn,
                                       std::shared_ptr<const Router> router, ServerLimits limits,
                                       std::shared_ptr<h2::ServerBudget> http2_budget) {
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
  conn->finish();
}

}  // namespace

void start_connection(std::shared_ptr<ServerConnection> conn, std::shared_ptr<const Router> router,
                      const ServerLimits& limits, std::shared_ptr<h2::ServerBudget> http2_budget) {
  auto ex = conn->stream().get_executor();
  asio::co_spawn(ex, ServerConnection::watch_deadline(conn, limits.request_timeout),
                 asio::detached);
  asio::co_spawn(
      ex, serve_connection(std::move(conn), std::move(router), limits, std::move(http2_budget)),
      asio::detached);
}

}  // namespace ormelk::api
