// The server's connection limits and shutdown with small injected limits:
// header and idle time-outs, no time-out on a running handler, the
// connection cap, draining within the bound, and failing handlers.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <thread>

#include "api/http/server.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpReply;

// Waits for the `ms` query value ("/slow?ms=300"), then answers "done".
asio::awaitable<HttpResponse> slow_handler(HttpRequest request, PathParams) {
  auto query = request.query();
  auto ms = std::stoi(std::string(query.substr(query.find('=') + 1)));
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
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
  void start(ServerLimits limits) {
    auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
    router->open("GET", "/slow", slow_handler);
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

  std::optional<testing::LiveServer> live_;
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
