// The server's connection limits and shutdown with small injected limits:
// first-byte, header and idle time-outs, no time-out on a running handler,
// the connection limit and the room made at it, the event-stream limit,
// draining within the bound, refused requests and failing handlers.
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

// Watches the request's client signal (bounded), then answers.
asio::awaitable<HttpResponse> until_gone_handler(HttpRequest request, PathParams) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    if (request.client_gone && request.client_gone->stopped()) {
      ++saw_gone;
      break;
    }
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return text_response(200, "done");
}

asio::awaitable<HttpResponse> service_error_handler(HttpRequest, PathParams) {
  throw base::ServiceError::config("broken on purpose");
  co_return empty_response(200);
}

asio::awaitable<HttpResponse> std_error_handler(HttpRequest, PathParams) {
  throw std::runtime_error("secret detail");
  co_return empty_response(200);
}

class CoreMoreServer : public ::testing::Test {
 protected:
  void start(ServerLimits limits, std::size_t event_streams = kMaxEventStreams) {
    AppState state{
        "/nonexistent/config.toml",
        std::nullopt,
        app_events_,
        runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
        ai::AiTaskQueue{},
        store::SessionStore::ephemeral(std::make_shared<ephemeral::EphemeralStore>(100, 1000)),
        runtime::AsyncSemaphore(event_streams)};
    auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
    const auto shared_state = std::make_shared<const AppState>(state);
    router->api("GET", "/events", events_route(shared_state));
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
  limits.header_timeout = 100ms;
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
// long before the header time-out.
TEST_F(CoreMoreServer, SilentConnectionIsClosedAfterTheFirstByteTimeOut) {
  ServerLimits limits;
  limits.first_byte_timeout = 100ms;
  limits.header_timeout = 600s;
  start(limits);
  HttpConnection silent(port_, 30s);
  EXPECT_TRUE(silent.read_to_close());
  EXPECT_TRUE(silent.received().empty());
}

// A request whose body stops coming is closed by the header time-out, also
// on a connection whose other limits are long.
TEST_F(CoreMoreServer, AnUnfinishedBodyIsClosedAfterTheHeaderTimeOut) {
  ServerLimits limits;
  limits.first_byte_timeout = 600s;
  limits.header_timeout = 100ms;
  limits.idle_timeout = 600s;
  start(limits);
  HttpConnection first(port_, 30s);
  first.send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(first.read_to_close());

  HttpConnection later(port_, 30s);
  later.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(later.read_reply().status, 200u);
  later.send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(later.read_to_close());
}

// At the limit a new connection closes the oldest one without a request in
// flight; only when every connection has one is the new one closed.
TEST_F(CoreMoreServer, AtTheLimitTheOldestIdleConnectionMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 3;
  limits.drain_timeout = 100ms;
  // Only the making of room closes connections here, however slow the machine.
  limits.first_byte_timeout = 600s;
  limits.idle_timeout = 600s;
  start(limits);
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
