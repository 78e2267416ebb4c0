// Requests that wait for an AI permit (without a time limit, in order)
// cannot lock others out: over HTTP/1.1 such a connection is closed to make
// room at the connection limit like one waiting for its request, and a
// request whose client went away while it waited is dropped: it gets no
// permit, so no job, and its connection is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ai/queue.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "api/routes/ai_route_common.hpp"
#include "support/child_groups.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpReply;

// The queue the /api/wait route takes its permits from, and the jobs it
// started (a permit taken), in every test.
ai::AiTaskQueue& wait_queue() {
  static ai::AiTaskQueue queue = ormelk::testing::test_ai_queue();
  return queue;
}
std::atomic<int> jobs_started{0};

asio::awaitable<HttpResponse> wait_handler(HttpRequest request, PathParams) {
  auto take = take_permit(wait_queue(), request);
  auto permit = co_await std::move(take);
  if (auto* refusal = std::get_if<HttpResponse>(&permit)) co_return std::move(*refusal);
  ++jobs_started;
  co_return text_response(200, "started");
}

asio::awaitable<HttpResponse> pong_handler(HttpRequest, PathParams) {
  co_return text_response(200, "pong");
}

template <class Fn>
bool comes_true(Fn done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PermitWait, WaitersMakeRoomAndAGoneClientGetsNoJob) {
  std::vector<ai::AiTaskPermit> running;
  for (std::size_t i = 0; i < ai::kMaxConcurrentAiTasks; ++i) {
    auto permit = wait_queue().semaphore.try_acquire();
    ASSERT_TRUE(permit.has_value());
    running.push_back(std::move(*permit));
  }
  auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
  router->api("POST", "/wait", wait_handler);
  router->open("GET", "/ping", pong_handler);
  ServerLimits limits;
  limits.max_connections = 4;
  limits.first_byte_timeout = 600s;
  limits.request_timeout = 600s;
  limits.idle_timeout = 600s;
  limits.drain_timeout = 100ms;
  testing::LiveServer live(router, limits);
  HttpServer& server = live.server();

  // Four requests wait for a permit, each parked before the next comes (a
  // connection also counts as waiting while its request has not come yet,
  // so the permit queue tells when its handler has parked).
  std::vector<std::unique_ptr<HttpConnection>> waiters;
  for (std::size_t i = 1; i <= 4; ++i) {
    waiters.push_back(std::make_unique<HttpConnection>(live.port()));
    waiters.back()->send_request("POST", "/api/wait", {"Content-Type: application/json"},
                                 R"({"force":true})");
    ASSERT_TRUE(comes_true([&] { return wait_queue().semaphore.waiting() == i; })) << i;
  }
  ASSERT_EQ(server.connections_in(ConnectionState::Waiting), 4u);
  const int before = jobs_started;

  // At the limit, a new client is served: the waiter parked longest made
  // room.
  HttpReply ping = testing::http_request(live.port(), "GET", "/ping");
  EXPECT_EQ(ping.status, 200u);
  EXPECT_TRUE(waiters[0]->read_to_close());
  EXPECT_TRUE(waiters[0]->received().empty());

  // A client that leaves while it waits frees its connection at once.
  waiters[1].reset();
  EXPECT_TRUE(comes_true([&] { return server.open_connections() == 2; }));

  // Two permits come back: the two waiters left get them, and neither
  // request that left got one.
  running.pop_back();
  running.pop_back();
  for (std::size_t i = 2; i <= 3; ++i) {
    HttpReply reply = waiters[i]->read_reply();
    EXPECT_EQ(reply.status, 200u) << i;
    EXPECT_EQ(reply.body, "started") << i;
  }
  EXPECT_EQ(jobs_started, before + 2);
}

}  // namespace
}  // namespace ormelk::api
