// The server's connection limits and shutdown with small injected limits:
// first-byte, request and idle time-outs, no time-out on a running handler,
// the connection limit and the room made at it, the key checked before a
// body is read, the event-stream limit, draining within the bound, refused
// requests and failing handlers.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/http/auth.hpp"
#include "api/http/body_stream.hpp"
#include "api/http/server.hpp"
#include "api/routes/core_routes.hpp"
#include "base/error.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/descriptor_limit.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpReply;

// Handlers of /slow started so far, in every test.
std::atomic<int> slow_started{0};

// Waits for the `ms` query value ("/slow?ms=300"), then answers "done".
asio::awaitable<HttpResponse> slow_handler(HttpRequest request, PathParams) {
  ++slow_started;
  auto query = request.query();
  auto ms = std::stoi(std::string(query.substr(query.find('=') + 1)));
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return text_response(200, "done");
}

// Handlers of /until-gone that saw their client go away.
std::atomic<int> saw_gone{0};

// Asks to watch its client, watches the signal (bounded), then answers.
asio::awaitable<HttpResponse> until_gone_handler(HttpRequest request, PathParams) {
  const auto gone = request.watch_client();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    if (gone && gone->stopped()) {
      ++saw_gone;
      break;
    }
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return text_response(200, "done");
}

// Bodies that reached a handler of /api/echo, which answers with the body.
std::atomic<int> echoed{0};

asio::awaitable<HttpResponse> echo_handler(HttpRequest request, PathParams) {
  ++echoed;
  co_return text_response(200, request.body);
}

// "/upload": 413 for a body over the limit (left unread), else its size.
asio::awaitable<HttpResponse> upload_handler(HttpRequest request, PathParams) {
  if (request.body_too_large) co_return empty_response(413);
  co_return text_response(200, std::to_string(request.body.size()));
}

constexpr std::size_t kLargeAnswer = 1024 * 1024;

// Handlers of /large started so far, in every test.
std::atomic<int> large_started{0};

// "/large": a fixed body of kLargeAnswer bytes.
asio::awaitable<HttpResponse> large_handler(HttpRequest, PathParams) {
  ++large_started;
  co_return text_response(200, std::string(kLargeAnswer, 'x'));
}

// kLargeAnswer bytes made 64 KiB at a time.
class FillerSource final : public BodySource {
 public:
  std::uint64_t size() const override { return kLargeAnswer; }
  asio::awaitable<std::optional<std::string>> next() override {
    const std::size_t n = std::min<std::size_t>(64 * 1024, kLargeAnswer - made_);
    if (n == 0) co_return std::nullopt;
    made_ += n;
    co_return std::string(n, 'y');
  }

 private:
  std::size_t made_ = 0;
};

// "/large-source": the same size made as it is sent.
asio::awaitable<HttpResponse> large_source_handler(HttpRequest, PathParams) {
  HttpResponse response = text_response(200, std::string());
  response.source = std::make_shared<FillerSource>();
  co_return response;
}

asio::awaitable<HttpResponse> service_error_handler(HttpRequest, PathParams) {
  throw base::ServiceError::config("broken on purpose");
  co_return empty_response(200);
}

asio::awaitable<HttpResponse> std_error_handler(HttpRequest, PathParams) {
  throw std::runtime_error("secret detail");
  co_return empty_response(200);
}

// Sends `first`, then `rest` `step` bytes every 50 ms, until the server
// closes the connection; what it answered before its close (0 when the
// close came only 5 s after the last byte, or never).
unsigned answer_while_trickling(std::uint16_t port, const std::string& first,
                                const std::string& rest, std::size_t step = 1) {
  HttpConnection client(port, 30s);
  client.send(first);
  for (std::size_t i = 0; i < rest.size() && !client.closed_within(50ms); i += step) {
    client.send(rest.substr(i, step));
  }
  if (!client.closed_within(5s)) return 0;
  const std::string& got = client.received();
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return static_cast<unsigned>(std::stoul(got.substr(9, 3)));
}

// A client socket of its own, for what HttpConnection does not do: a small
// receive buffer, reads of a given size, the descriptor.
class RawClient {
 public:
  // `receive_buffer` > 0 sets SO_RCVBUF before connecting.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval wait{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (port != 0) connect(port);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  int fd() const { return fd_; }
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads up to `most` bytes; 0 at the end (or a reset, or the time-out).
  std::size_t read(std::size_t most) {
    std::string chunk(most, '\0');
    const ssize_t n = ::recv(fd_, chunk.data(), most, 0);
    if (n <= 0) return 0;
    received.append(chunk.data(), static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  void read_to_end() {
    while (read(256 * 1024) > 0) {
    }
  }
  // The body after the head of the first answer received.
  std::string body() const {
    const auto end = received.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received.substr(end + 4);
  }
  std::string received;

 private:
  int fd_ = -1;
};

// The send buffer (SO_SNDBUF) of the server's side of `client`'s connection,
// found among this process's descriptors; -1 when not found.
int server_send_buffer(std::uint16_t server_port, const RawClient& client) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != server_port ||
        ntohs(peer.sin_port) != client.local_port()) {
      continue;
    }
    socklen_t length = sizeof found;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &found, &length);
    break;
  }
  ::closedir(fds);
  return found;
}

// Limits under which only the making of room closes connections, however
// slow the machine.
ServerLimits room_only_limits(std::size_t max_connections) {
  ServerLimits limits;
  limits.max_connections = max_connections;
  limits.drain_timeout = 100ms;
  limits.first_byte_timeout = 600s;
  limits.request_timeout = 600s;
  limits.idle_timeout = 600s;
  limits.write_timeout = 600s;
  limits.body_rate.grace = 600s;
  return limits;
}

class CoreMoreServer : public ::testing::Test {
 protected:
  void start(ServerLimits limits, std::size_t event_streams = kMaxEventStreams,
             std::optional<std::string> api_key = std::nullopt) {
    AppState state{
        "/nonexistent/config.toml",
        api_key,
        app_events_,
        runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
        ormelk::testing::test_ai_queue(),
        store::SessionStore::ephemeral(std::make_shared<ephemeral::EphemeralStore>(100, 1000)),
        runtime::AsyncSemaphore(event_streams)};
    auto router = std::make_shared<Router>(api_key, HostNames{"127.0.0.1", "testhost"});
    const auto shared_state = std::make_shared<const AppState>(state);
    router->api("GET", "/events", events_route(shared_state));
    router->api("POST", "/echo", echo_handler);
    router->api("POST", "/upload", upload_handler);
    router->open("GET", "/large", large_handler);
    router->open("GET", "/large-source", large_source_handler);
    router->open("GET", "/slow", slow_handler);
    router->open("GET", "/until-gone", until_gone_handler);
    router->open("GET", "/service-error", service_error_handler);
    router->open("GET", "/std-error", std_error_handler);
    live_.emplace(std::move(router), limits);
    port_ = live_->port();
  }

  // Waits (bounded) until the server counts `n` open connections.
  bool open_becomes(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (live_->server().open_connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits (bounded) until the server counts `n` connections in `state`.
  bool in_state_becomes(ConnectionState state, std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (live_->server().connections_in(state) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits (bounded) until `n` handlers of /slow have started.
  static bool slow_handlers_reach(int n) {
    for (int i = 0; i < 1000; ++i) {
      if (slow_started >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits (bounded) until `n` event streams are subscribed.
  bool streams_become(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (app_events_.receiver_count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  AppEventChannel app_events_ =
      runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity);
  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

// A running handler learns that its client closed the connection (what
// stops a search the client no longer waits for).
TEST_F(CoreMoreServer, AHandlerLearnsThatItsClientWentAway) {
  start({});
  {
    HttpConnection leaving(port_);
    leaving.send_request("GET", "/until-gone");
  }
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = saw_gone == 1;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
}

TEST_F(CoreMoreServer, SilentAndIdleConnectionsAreClosedButHandlersAreNotTimed) {
  ServerLimits limits;
  limits.first_byte_timeout = 100ms;
  limits.request_timeout = 100ms;
  limits.idle_timeout = 100ms;
  start(limits);

  HttpConnection silent(port_);
  EXPECT_TRUE(silent.read_to_close()) << "a connection that sends no header is closed";

  HttpConnection partial(port_);
  partial.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
  EXPECT_TRUE(partial.read_to_close());

  HttpConnection idle(port_);
  idle.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(idle.read_reply().status, 200u);
  EXPECT_TRUE(idle.read_to_close()) << "an idle keep-alive connection is closed";

  // A handler running far longer than both time-outs still answers.
  HttpReply slow = testing::http_request(port_, "GET", "/slow?ms=600");
  EXPECT_EQ(slow.status, 200u);
  EXPECT_EQ(slow.body, "done");
}

// A connection that sends nothing is closed after the first-byte time-out,
// long before the request time-out.
TEST_F(CoreMoreServer, SilentConnectionIsClosedAfterTheFirstByteTimeOut) {
  ServerLimits limits;
  limits.first_byte_timeout = 100ms;
  limits.request_timeout = 600s;
  start(limits);
  HttpConnection silent(port_, 30s);
  EXPECT_TRUE(silent.read_to_close());
  EXPECT_TRUE(silent.received().empty());
}

// A request's header must arrive within the request time-out from its first
// byte, its body must keep up the minimum rate after its grace; either
// answered 408. On a kept-alive connection the time starts with the next
// request's first byte, not with the idle wait; a steady body may take far
// longer than the header's time.
TEST_F(CoreMoreServer, ARequestThatComesTooSlowlyIsAnswered408) {
  ServerLimits limits;
  limits.first_byte_timeout = 600s;
  limits.request_timeout = 300ms;
  limits.body_rate.grace = 300ms;
  limits.body_rate.min_bytes_per_second = 100;
  limits.idle_timeout = 600s;
  start(limits);
  const std::string header = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n";
  struct Case {
    const char* what;
    std::string first;  // sent at once, then the rest `step` bytes every 50 ms
    std::string rest;
    std::size_t step;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"trickled header", "P", header.substr(1) + "\r\n" + std::string(40, 'b'), 1, 408},
      {"body behind the rate", header + "\r\n", std::string(40, 'b'), 1, 408},
      {"steady body, longer than the header's time",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
       "Content-Length: 400\r\n\r\n",
       std::string(400, 'b'), 20, 200},
  };
  const int before = echoed;
  for (const Case& c : cases) {
    EXPECT_EQ(answer_while_trickling(port_, c.first, c.rest, c.step), c.status) << c.what;
  }
  EXPECT_EQ(echoed, before + 1);

  HttpConnection kept(port_, 30s);
  kept.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(kept.read_reply().status, 200u);
  std::this_thread::sleep_for(500ms);  // idle longer than a request may take
  kept.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(kept.read_reply().status, 200u);
  kept.send(header + "\r\nabc");  // never finished
  EXPECT_EQ(kept.read_reply().status, 408u);
  EXPECT_TRUE(kept.read_to_close());
}

// At the limit a new connection closes the one that has waited longest for
// its request; only when every connection has a request in flight is the
// new one closed.
TEST_F(CoreMoreServer, AtTheLimitTheOldestIdleConnectionMakesRoom) {
  start(room_only_limits(3));
  const int before = slow_started;
  HttpConnection busy(port_);
  busy.send_request("GET", "/slow?ms=20000");
  ASSERT_TRUE(slow_handlers_reach(before + 1));
  HttpConnection oldest_idle(port_);
  ASSERT_TRUE(open_becomes(2));
  HttpConnection kept_alive(port_);
  kept_alive.send_request("GET", "/slow?ms=0");
  ASSERT_EQ(kept_alive.read_reply().status, 200u);
  // The kept-alive connection waits from when the server has taken it back
  // after its answer, a little after the client read it.
  ASSERT_TRUE(in_state_becomes(ConnectionState::Waiting, 2));

  HttpConnection newcomer(port_);
  newcomer.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(newcomer.read_reply().status, 200u);
  EXPECT_TRUE(oldest_idle.read_to_close());
  EXPECT_TRUE(oldest_idle.received().empty());

  HttpConnection next(port_);  // the kept-alive one is now the oldest idle
  next.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(next.read_reply().status, 200u);
  EXPECT_TRUE(kept_alive.read_to_close());

  const int started = slow_started;
  newcomer.send_request("GET", "/slow?ms=20000");
  next.send_request("GET", "/slow?ms=20000");
  ASSERT_TRUE(slow_handlers_reach(started + 2));
  HttpConnection refused(port_);
  EXPECT_TRUE(refused.read_to_close());
  EXPECT_TRUE(refused.received().empty());
}

// At the limit a connection whose request is handled for a client that has
// gone makes room before any other: a new connection still waiting for its
// first request is kept.
TEST_F(CoreMoreServer, AtTheLimitAConnectionWhoseClientHasGoneMakesRoom) {
  start(room_only_limits(2));
  const int before = slow_started;
  {
    HttpConnection left(port_);
    left.send_request("GET", "/slow?ms=20000");
    ASSERT_TRUE(slow_handlers_reach(before + 1));
  }
  HttpConnection fresh(port_);
  ASSERT_TRUE(open_becomes(2));
  HttpConnection newcomer(port_);
  newcomer.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(newcomer.read_reply().status, 200u);
  fresh.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(fresh.read_reply().status, 200u);
}

// Connections that sent a whole header and trickle their bodies, more than
// the limit: each new client closes the one that has waited longest for its
// request, and a handler running meanwhile is not cut off.
TEST_F(CoreMoreServer, TricklingBodiesAtTheLimitDoNotLockOthersOut) {
  start(room_only_limits(20));
  const int before = slow_started;
  HttpConnection busy(port_);
  busy.send_request("GET", "/slow?ms=3000");
  ASSERT_TRUE(slow_handlers_reach(before + 1));
  std::vector<std::unique_ptr<HttpConnection>> trickling;
  for (int i = 0; i < 30; ++i) {
    trickling.push_back(std::make_unique<HttpConnection>(port_));
    trickling.back()->send(
        "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nb");
  }
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = testing::http_request(port_, "GET", "/slow?ms=0");
    EXPECT_EQ(reply.status, 200u) << i;
  }
  EXPECT_TRUE(trickling.front()->read_to_close()) << "the longest waiting made room";
  EXPECT_TRUE(trickling.front()->received().empty());
  HttpReply kept = busy.read_reply();
  EXPECT_EQ(kept.status, 200u);
  EXPECT_EQ(kept.body, "done");
}

// An answer the client takes nothing of is closed after the write time-out,
// a fixed body and one made as it is sent alike; a client that reads slowly
// but steadily, for far longer than that time-out, gets all of it. The
// server's side of a connection has the bounded send buffer.
TEST_F(CoreMoreServer, AnAnswerNobodyReadsIsClosedAndASlowReaderGetsItAll) {
  ServerLimits limits = room_only_limits(16);
  limits.write_timeout = 1s;
  start(limits);
  for (const char* target : {"/large", "/large-source"}) {
    const std::string request =
        std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(open_becomes(0)) << target;
    RawClient unread(port_, 16 * 1024);
    ASSERT_TRUE(unread.send(request)) << target;
    ASSERT_TRUE(in_state_becomes(ConnectionState::Writing, 1)) << target;
    const int buffer = server_send_buffer(port_, unread);
    EXPECT_GT(buffer, 0) << target;
    EXPECT_LE(buffer, 2 * limits.send_buffer_bytes) << target;
    ASSERT_TRUE(open_becomes(0)) << target << ": the stalled answer was closed";
    unread.read_to_end();
    EXPECT_LT(unread.body().size(), kLargeAnswer) << target;

    RawClient slow(port_, 16 * 1024);
    ASSERT_TRUE(slow.send(request)) << target;
    // 16 KiB every 25 ms: some 1.6 s for the whole answer.
    for (std::size_t step = 0; slow.body().size() < kLargeAnswer; step += 16 * 1024) {
      while (slow.received.size() < step && slow.read(16 * 1024) > 0) {
      }
      if (slow.received.size() < step) break;  // closed
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(slow.body(), std::string(kLargeAnswer, target[6] == '-' ? 'y' : 'x')) << target;
  }
}

// At the limit the connection whose answer the client does not take is
// closed to make room, like one waiting for its request.
TEST_F(CoreMoreServer, AtTheLimitAStalledAnswerMakesRoom) {
  start(room_only_limits(2));
  const int before = slow_started;
  HttpConnection busy(port_);
  busy.send_request("GET", "/slow?ms=20000");
  ASSERT_TRUE(slow_handlers_reach(before + 1));
  RawClient unread(port_, 16 * 1024);
  ASSERT_TRUE(unread.send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(in_state_becomes(ConnectionState::Writing, 1));

  HttpConnection newcomer(port_);
  newcomer.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(newcomer.read_reply().status, 200u);
  unread.read_to_end();
  EXPECT_LT(unread.body().size(), kLargeAnswer);
}

// Whole answers that their clients do not take hold at most the server's
// bound: past it the one whose client has taken nothing for longest is
// closed, and the one that went past it is still written whole.
TEST_F(CoreMoreServer, StalledAnswersPastTheHeldBoundCloseTheLongestStalled) {
  ServerLimits limits = room_only_limits(16);
  limits.held_answer_bytes = kLargeAnswer + kLargeAnswer / 2;
  start(limits);
  const std::string request = "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawClient first(port_, 16 * 1024);
  ASSERT_TRUE(first.send(request));
  for (int i = 0; i < 1000 && live_->server().held_answer_bytes() <= kLargeAnswer / 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(live_->server().held_answer_bytes(), kLargeAnswer / 2);
  EXPECT_LE(live_->server().held_answer_bytes(), limits.held_answer_bytes);

  const int before = large_started;
  RawClient second(port_, 16 * 1024);
  ASSERT_TRUE(second.send(request));
  for (int i = 0; i < 1000 && large_started == before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(large_started, before + 1);
  ASSERT_TRUE(open_becomes(1)) << "the first stalled answer was closed";
  EXPECT_LE(live_->server().held_answer_bytes(), limits.held_answer_bytes);
  first.read_to_end();
  EXPECT_LT(first.body().size(), kLargeAnswer);

  while (second.body().size() < kLargeAnswer && second.read(256 * 1024) > 0) {
  }
  EXPECT_EQ(second.body(), std::string(kLargeAnswer, 'x'));
  ASSERT_TRUE(in_state_becomes(ConnectionState::Waiting, 1));
  EXPECT_EQ(live_->server().held_answer_bytes(), 0u);
}

// A refusal of a request whose body is left unread (over the size limit)
// reaches the client that keeps sending it, however the body is framed.
TEST_F(CoreMoreServer, ARefusalWithAnUnreadBodyIsRead) {
  start({});
  const std::string body(3 * 1024 * 1024, 'b');
  struct Case {
    const char* what;
    std::string head;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content-length",
       "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n",
       body},
      {"chunked",
       "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "300000\r\n" + body + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 10; ++i) {
      RawClient client(port_);
      ASSERT_TRUE(client.send(c.head)) << c.what;
      std::thread sender([&] { client.send(c.body); });
      client.read_to_end();
      sender.join();
      EXPECT_EQ(client.received.substr(0, 12), "HTTP/1.1 413") << c.what << " " << i;
    }
  }
}

// Out of descriptors, the newcomer waits while the connection that has
// waited longest makes room for it, instead of being dropped.
TEST_F(CoreMoreServer, OutOfDescriptorsTheLongestWaitingMakesRoom) {
  if (testing::judged_in_child_at_descriptor_limit()) return;
  start(room_only_limits(1000));
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<HttpConnection>(port_));
  ASSERT_TRUE(in_state_becomes(ConnectionState::Waiting, 4));
  RawClient newcomer(0);  // its descriptor taken before the limit falls
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = files;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const bool connected = newcomer.connect(port_);
  const bool sent = newcomer.send("GET /slow?ms=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  newcomer.read(4096);
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_TRUE(connected && sent);
  EXPECT_EQ(newcomer.received.substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(idle.front()->read_to_close());
  EXPECT_TRUE(idle.front()->received().empty());
}

// With a key configured, a request the key check refuses is answered from
// its header, with the key check's texts: the 401 comes without the body
// sent, however large it is declared, and the handler never runs.
TEST_F(CoreMoreServer, TheKeyIsCheckedBeforeTheBodyIsRead) {
  start({}, kMaxEventStreams, "secret");
  struct Case {
    const char* what;
    std::string fields;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"no key", "Content-Length: 2000000\r\n", kKeyRequired},
      {"body over the limit", "Content-Length: 1000000000\r\n", kKeyRequired},
      {"not a bearer token", "Authorization: Basic c2VjcmV0\r\nContent-Length: 2000000\r\n",
       kBadAuthFormat},
      {"wrong key, chunked", "Authorization: Bearer wrong\r\nTransfer-Encoding: chunked\r\n",
       kInvalidKey},
  };
  const int before = echoed;
  for (const Case& c : cases) {
    HttpConnection client(port_);
    client.send("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n");
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, 401u) << c.what;
    EXPECT_EQ(reply.body, R"({"error":")" + std::string(c.error) + R"("})") << c.what;
    EXPECT_EQ(reply.header("connection"), "close") << c.what;
    EXPECT_TRUE(client.read_to_close()) << c.what;
  }
  EXPECT_EQ(echoed, before);
  HttpReply passed =
      testing::http_request(port_, "POST", "/api/echo", {"Authorization: Bearer secret"}, "body");
  EXPECT_EQ(passed.status, 200u);
  EXPECT_EQ(passed.body, "body");
}

// Sockets that send nothing, far more than the limit: every client still
// gets in. The first-byte time-out is long here, so only the making of room
// lets them.
TEST_F(CoreMoreServer, TwoThousandIdleSocketsDoNotLockOthersOut) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) GTEST_SKIP() << "needs 4096 descriptors";
  ServerLimits limits;
  limits.first_byte_timeout = 600s;
  start(limits);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  ASSERT_TRUE(open_becomes(limits.max_connections));
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = testing::http_request(port_, "GET", "/slow?ms=0");
    EXPECT_EQ(reply.status, 200u);
  }
}

// Event streams have a limit of their own, and a client that goes away gives
// its stream back at once, not at the next write.
TEST_F(CoreMoreServer, EventStreamsHaveTheirOwnLimitAndAGoneClientFreesItsStream) {
  start({}, 2);
  auto first = std::make_unique<HttpConnection>(port_);
  HttpConnection second(port_);
  for (HttpConnection* c : {first.get(), &second}) {
    c->send_request("GET", "/api/events");
    ASSERT_TRUE(c->read_until("event: heartbeat\n"));
  }
  HttpReply refused = testing::http_request(port_, "GET", "/api/events");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"error":"Too many open event streams"})");
  EXPECT_EQ(testing::http_request(port_, "GET", "/slow?ms=0").status, 200u);

  // No event is sent and the keep-alive comment is 15 s away: only the read
  // side can tell that the client went.
  first.reset();
  EXPECT_TRUE(streams_become(1));
  HttpConnection third(port_);
  third.send_request("GET", "/api/events");
  EXPECT_TRUE(third.read_until("event: heartbeat\n"));
}

TEST_F(CoreMoreServer, ShutdownLetsAnInFlightRequestFinishAndRefusesNewOnes) {
  start({});
  HttpConnection busy(port_);
  busy.send_request("GET", "/slow?ms=1500");
  ASSERT_TRUE(open_becomes(1));
  ASSERT_TRUE(in_state_becomes(ConnectionState::Handling, 1));
  live_->server().shutdown();
  HttpReply answer = busy.read_reply();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "done");
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(busy.read_to_close());
  live_->stop();
  HttpConnection late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(CoreMoreServer, DrainBoundClosesWhatIsStillRunning) {
  ServerLimits limits;
  limits.drain_timeout = 100ms;
  start(limits);
  HttpConnection stuck(port_, 30s);
  stuck.send_request("GET", "/slow?ms=20000");
  ASSERT_TRUE(open_becomes(1));
  live_->stop();  // returns after the bound, not after the handler
  EXPECT_TRUE(stuck.read_to_close());
  EXPECT_TRUE(stuck.received().empty());
}

// Requests the parser refuses: a chunked trailer field too large for the
// HTTP library (it throws from 65,534 bytes on), a header over the limit and
// a malformed one. Each is answered and closed, its slot comes back, the
// next client is served and nothing is left for the shutdown to wait for.
TEST_F(CoreMoreServer, RefusedRequestsAreAnsweredAndGiveTheirSlotBack) {
  ServerLimits limits;
  limits.drain_timeout = 60s;  // a leaked slot would hold the shutdown this long
  start(limits);
  auto chunked = [](const std::string& trailer) {
    return "POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Transfer-Encoding: chunked\r\n\r\n"
           "2\r\nab\r\n0\r\n" +
           trailer + "\r\n";
  };
  struct Case {
    const char* what;
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"trailer value of 65,533 bytes", chunked("X-T: " + std::string(65533, 'a') + "\r\n"), 405},
      {"trailer value of 65,534 bytes", chunked("X-T: " + std::string(65534, 'a') + "\r\n"), 431},
      {"trailer name of 65,534 bytes", chunked(std::string(65534, 'n') + ": v\r\n"), 431},
      {"trailer section without end", chunked(std::string(300000, 'a')), 431},
      {"header over the limit",
       "GET /slow?ms=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-H: " + std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"malformed header field",
       "GET /slow?ms=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Name: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    HttpConnection client(port_);
    client.send(c.bytes);
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status >= 400) {
      EXPECT_EQ(reply.header("connection"), "close") << c.what;
    }
    EXPECT_TRUE(client.read_to_close()) << c.what;
  }
  EXPECT_TRUE(open_becomes(0));
  EXPECT_EQ(testing::http_request(port_, "GET", "/slow?ms=0").status, 200u);
  ASSERT_TRUE(open_becomes(0));
  EXPECT_TRUE(live_->shutdown_within(5s));
}

TEST_F(CoreMoreServer, FailingHandlersAnswer500WithAnErrorBody) {
  start({});
  HttpReply service = testing::http_request(port_, "GET", "/service-error");
  EXPECT_EQ(service.status, 500u);
  EXPECT_EQ(service.body, R"({"error":"Configuration error: broken on purpose"})");
  EXPECT_EQ(service.header("content-type"), "application/json");
  HttpReply other = testing::http_request(port_, "GET", "/std-error");
  EXPECT_EQ(other.status, 500u);
  EXPECT_EQ(other.body, R"({"error":"Internal error"})");
  // The connection task survived both: the server still answers.
  EXPECT_EQ(testing::http_request(port_, "GET", "/slow?ms=0").status, 200u);
}

}  // namespace
}  // namespace ormelk::api
