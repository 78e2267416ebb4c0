// The server's connection limits and shutdown with small injected limits:
// first-byte, request and idle time-outs, no time-out on a running handler,
// the connection limit and the room made at it, the key checked before a
// body is read, the event-stream limit, draining within the bound, refused
// requests and failing handlers.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/http/auth.hpp"
#include "api/http/server.hpp"
#include "api/routes/core_routes.hpp"
#include "base/error.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"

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

asio::awaitable<HttpResponse> service_error_handler(HttpRequest, PathParams) {
  throw base::ServiceError::config("broken on purpose");
  co_return empty_response(200);
}

asio::awaitable<HttpResponse> std_error_handler(HttpRequest, PathParams) {
  throw std::runtime_error("secret detail");
  co_return empty_response(200);
}

// Sends `first`, then `rest` a byte every 50 ms, until the server closes the
// connection; true when it closed it, answering nothing, before the last byte
// (or within 5 s of it).
bool closed_while_trickling(std::uint16_t port, const std::string& first, const std::string& rest) {
  HttpConnection client(port, 30s);
  client.send(first);
  for (std::size_t i = 0; i < rest.size() && !client.closed_within(50ms); ++i) {
    client.send(rest.substr(i, 1));
  }
  return client.closed_within(5s) && client.received().empty();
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
        ai::AiTaskQueue{},
        store::SessionStore::ephemeral(std::make_shared<ephemeral::EphemeralStore>(100, 1000)),
        runtime::AsyncSemaphore(event_streams)};
    auto router = std::make_shared<Router>(api_key, HostNames{"127.0.0.1", "testhost"});
    const auto shared_state = std::make_shared<const AppState>(state);
    router->api("GET", "/events", events_route(shared_state));
    router->api("POST", "/echo", echo_handler);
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

// The request time-out bounds a whole request, header and body, from its
// first byte, however steadily its bytes come; on a kept-alive connection it
// starts with the next request's first byte, not with the idle wait.
TEST_F(CoreMoreServer, AWholeRequestMustArriveWithinTheRequestTimeOut) {
  ServerLimits limits;
  limits.first_byte_timeout = 600s;
  limits.request_timeout = 300ms;
  limits.idle_timeout = 600s;
  start(limits);
  const std::string header = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n";
  struct Case {
    const char* what;
    std::string first;  // sent at once, then the rest a byte every 50 ms
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"trickled header", "P", header.substr(1) + "\r\n" + std::string(40, 'b')},
      {"trickled body", header + "\r\n", std::string(40, 'b')},
  };
  const int before = echoed;
  for (const Case& c : cases) {
    EXPECT_TRUE(closed_while_trickling(port_, c.first, c.rest)) << c.what;
  }
  EXPECT_EQ(echoed, before);

  HttpConnection kept(port_, 30s);
  kept.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(kept.read_reply().status, 200u);
  std::this_thread::sleep_for(500ms);  // idle longer than a request may take
  kept.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(kept.read_reply().status, 200u);
  kept.send(header + "\r\nabc");  // never finished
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
  ASSERT_TRUE(open_becomes(3));
  // The kept-alive connection waits from when the server has taken it back
  // after its answer, a little after the client read it.
  std::this_thread::sleep_for(200ms);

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
  std::this_thread::sleep_for(300ms);  // let the request reach its handler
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
    if (c.status >= 400) EXPECT_EQ(reply.header("connection"), "close") << c.what;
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
