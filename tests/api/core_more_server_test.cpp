// The server's connection limits and shutdown with small injected limits:
// header and idle time-outs, no time-out on a running handler, the
// connection cap, draining within the bound, refused requests and failing
// handlers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"
#include "support/http_core_client.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpReply;

// Waits for the `ms` query value ("/slow?ms=300"), then answers "done".
asio::awaitable<HttpResponse> slow_handler(AppState, HttpRequest request, PathParams) {
  auto query = request.query();
  auto ms = std::stoi(std::string(query.substr(query.find('=') + 1)));
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return text_response(200, "done");
}

asio::awaitable<HttpResponse> service_error_handler(AppState, HttpRequest, PathParams) {
  throw base::ServiceError::config("broken on purpose");
  co_return empty_response(200);
}

asio::awaitable<HttpResponse> std_error_handler(AppState, HttpRequest, PathParams) {
  throw std::runtime_error("secret detail");
  co_return empty_response(200);
}

class CoreMoreServer : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    AppState state{"/nonexistent/config.toml",
                   std::nullopt,
                   runtime::make_broadcast<SharedAppEvent>(kEventChannelCapacity),
                   runtime::make_broadcast<SharedAiEvent>(kEventChannelCapacity),
                   ai::AiTaskQueue{},
                   nullptr,
                   nullptr,
                   config::StorageBackend::Ephemeral};
    auto router = std::make_shared<Router>(std::move(state), HostNames{"127.0.0.1", "testhost"});
    router->open("GET", "/slow", slow_handler);
    router->open("GET", "/service-error", service_error_handler);
    router->open("GET", "/std-error", std_error_handler);
    server_ = std::make_shared<HttpServer>(runtime_.executor(), router, limits);
    server_->listen({asio::ip::make_address("127.0.0.1"), 0});
    port_ = server_->local_endpoint().port();
    auto done = std::make_shared<std::promise<void>>();
    served_ = done->get_future();
    asio::co_spawn(runtime_.executor(), server_->serve(),
                   [done](std::exception_ptr) { done->set_value(); });
  }
  void stop() {
    if (!server_) return;
    server_->shutdown();
    served_.wait();
    server_.reset();
  }
  void TearDown() override { stop(); }

  // Waits (bounded) until the server counts `n` open connections.
  bool open_becomes(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (server_->open_connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  runtime::Runtime runtime_{2};
  std::shared_ptr<HttpServer> server_;
  std::future<void> served_;
  std::uint16_t port_ = 0;
};

TEST_F(CoreMoreServer, SilentAndIdleConnectionsAreClosedButHandlersAreNotTimed) {
  ServerLimits limits;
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

TEST_F(CoreMoreServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  HttpConnection first(port_);
  HttpConnection second(port_);
  ASSERT_TRUE(open_becomes(2));
  HttpConnection third(port_);
  EXPECT_TRUE(third.read_to_close());
  EXPECT_TRUE(third.received().empty());
  // The capped ones still serve.
  first.send_request("GET", "/slow?ms=0");
  EXPECT_EQ(first.read_reply().status, 200u);
}

TEST_F(CoreMoreServer, ShutdownLetsAnInFlightRequestFinishAndRefusesNewOnes) {
  start({});
  HttpConnection busy(port_);
  busy.send_request("GET", "/slow?ms=1500");
  ASSERT_TRUE(open_becomes(1));
  std::this_thread::sleep_for(300ms);  // let the request reach its handler
  server_->shutdown();
  HttpReply answer = busy.read_reply();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "done");
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(busy.read_to_close());
  served_.wait();
  server_.reset();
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
  server_->shutdown();
  served_.wait();  // returns after the bound, not after the handler
  EXPECT_TRUE(stuck.read_to_close());
  EXPECT_TRUE(stuck.received().empty());
  server_.reset();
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
  server_->shutdown();
  EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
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
