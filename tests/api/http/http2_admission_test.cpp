// No HTTP/2 client of the in-process server on 127.0.0.1 holds what every
// other client needs: clients that read nothing of their answers leave
// fresh connections served; an upload that waits for the server's credit
// is not closed as idle; and the first windows of streams count within the
// server's bound on bodies, past which the connections that have sent
// nothing for longest are closed.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/server.hpp"
#include "support/http2_client.hpp"
#include "support/live_server.hpp"

namespace ormelk::api {
namespace http2_admission_test {

using testing::Http2Client;
namespace asio = boost::asio;

std::shared_ptr<const Router> admission_router() {
  auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
  // Answers a body of the size in its query, after a while (as a page read
  // from the store would be): a connection's handlers all start before
  // their answers are made.
  router->open(
      "GET", "/sized", [](HttpRequest request, PathParams) -> asio::awaitable<HttpResponse> {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
        std::size_t n = 0;
        const std::string_view query = request.query();
        std::from_chars(query.data(), query.data() + query.size(), n);
        co_return text_response(200, std::string(n, 'a'));
      });
  router->open("GET", "/ping", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    co_return text_response(200, "pong");
  });
  // Answers the size of the body it got.
  router->open("POST", "/size",
               [](HttpRequest request, PathParams) -> asio::awaitable<HttpResponse> {
                 co_return text_response(200, std::to_string(request.body.size()));
               });
  return router;
}

class Http2Admission : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    live_.emplace(admission_router(), limits);
    port_ = live_->port();
  }
  HttpServer& server() { return live_->server(); }

  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

// Twenty clients with no window ask for ten answers of 0.9 MB each and read
// none of them: new connections are still answered at once, bodiless or
// with a body.
TEST_F(Http2Admission, ClientsThatReadNothingDoNotHoldBackNewConnections) {
  start();
  std::vector<std::unique_ptr<Http2Client>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Http2Client>(port_, 0));
    std::vector<std::int32_t> ids;
    for (int j = 0; j < 10; ++j) ids.push_back(slow.back()->submit("GET", "/sized?900000"));
    // Its first answer is made and held for it (or, should the server make
    // it wait, the next one comes all the same after a while).
    slow.back()->run_until(
        [&] { return slow.back()->reply(ids[0]).status != 0 || slow.back()->goaway_received(); },
        std::chrono::seconds(1));
  }

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Http2Client probe(port_);
    ASSERT_TRUE(probe.connected());
    const std::int32_t ping = probe.submit("GET", "/ping");
    const std::int32_t upload = probe.submit("POST", "/size", {}, std::string(100 * 1000, 'u'));
    // A generous deadline for what is answered at once.
    ASSERT_TRUE(
        probe.run_until([&] { return probe.reply(ping).closed && probe.reply(upload).closed; },
                        std::chrono::seconds(2)))
        << server().held_answer_bytes() << " answer bytes held";
    EXPECT_EQ(probe.reply(ping).status, 200u);
    EXPECT_EQ(probe.reply(upload).body, "100000");
  }
}

// Uploads that keep going hold the whole of the server's bound on bodies:
// a new upload that waits for credit meanwhile is not closed for want of
// reads (its client has nothing it may send), and is answered.
TEST_F(Http2Admission, AnUploadWaitingForCreditIsAnswered) {
  ServerLimits limits;
  limits.request_timeout = std::chrono::seconds(1);
  limits.body_rate.grace = std::chrono::hours(1);
  limits.drain_limit = std::chrono::hours(1);
  start(limits);
  constexpr std::size_t kBody = 2 * 1024 * 1024;
  const Http2Client::Fields declared = {{"content-length", std::to_string(kBody)}};
  struct Upload {
    std::unique_ptr<Http2Client> client;
    std::vector<std::int32_t> ids;
    std::vector<std::size_t> written;
  };
  // 16 connections, two uploads each: 64 MiB of credit asked for.
  std::vector<Upload> uploads;
  for (int i = 0; i < 16; ++i) {
    Upload upload{std::make_unique<Http2Client>(port_), {}, {}};
    for (int j = 0; j < 2; ++j) {
      upload.ids.push_back(upload.client->open("POST", "/size", declared));
      upload.client->write(upload.ids.back(), std::string(100 * 1024, 'u'));
      upload.written.push_back(100 * 1024);
    }
    uploads.push_back(std::move(upload));
  }

  Http2Client probe(port_);
  const std::int32_t id = probe.open("POST", "/size", {{"content-length", "1000000"}});
  probe.write(id, std::string(1000000, 'p'), true);
  // The probe's connection runs on a thread of its own, so that it reads
  // and sends whenever the server lets it however long the uploads' turn
  // takes on a loaded machine.
  std::atomic<bool> probe_ended{false};
  std::thread probe_thread([&] {
    probe.run_until([&] { return probe.reply(id).closed; }, std::chrono::seconds(60));
    probe_ended = true;
  });
  // The uploads trickle on (a byte each at a time) while the probe waits
  // past its connection's request time-out, then send the rest.
  const auto start = std::chrono::steady_clock::now();
  bool rest_sent = false;
  while (!probe_ended && std::chrono::steady_clock::now() < start + std::chrono::seconds(60)) {
    const bool send_rest = std::chrono::steady_clock::now() > start + std::chrono::seconds(3);
    for (auto& upload : uploads) {
      if (upload.client->goaway_received()) continue;
      for (std::size_t j = 0; j < upload.ids.size(); ++j) {
        if (send_rest && !rest_sent) {
          upload.client->write(upload.ids[j], std::string(kBody - upload.written[j], 'u'), true);
        } else if (!rest_sent) {
          upload.client->write(upload.ids[j], "u");
          ++upload.written[j];
        }
      }
      upload.client->run_until([] { return false; }, std::chrono::milliseconds(5));
    }
    rest_sent = rest_sent || send_rest;
  }
  probe_thread.join();
  EXPECT_FALSE(probe.goaway_received());
  EXPECT_EQ(probe.reply(id).status, 200u);
  EXPECT_EQ(probe.reply(id).body, "1000000");
}

// A stream reset while it waits in the server's line for credit leaves the
// line at once, with what it held; the body that held the room goes on.
TEST_F(Http2Admission, AStreamResetWhileWaitingForCreditLeavesNoWaiter) {
  ServerLimits limits;
  limits.held_body_bytes = 1024 * 1024;  // credit within 768 KiB
  limits.body_rate.grace = std::chrono::hours(1);
  limits.drain_limit = std::chrono::hours(1);
  start(limits);
  constexpr std::size_t kHeld = 700 * 1024, kSent = 100 * 1024, kWaiting = 200 * 1024;
  Http2Client holder(port_);
  const std::int32_t held =
      holder.open("POST", "/size", {{"content-length", std::to_string(kHeld)}});
  holder.write(held, std::string(kSent, 'h'));
  ASSERT_TRUE(holder.run_until([&] { return server().held_body_bytes() >= kHeld; }));

  Http2Client waiter(port_);
  const std::int32_t id = waiter.submit(
      "POST", "/size", {{"content-length", std::to_string(kWaiting)}}, std::string(kWaiting, 'w'));
  ASSERT_TRUE(waiter.run_until([&] { return server().bodies_waiting_for_room() == 1; }));
  waiter.reset(id);
  EXPECT_TRUE(waiter.run_until([&] {
    return server().bodies_waiting_for_room() == 0 && server().held_body_bytes() <= kHeld;
  }));
  EXPECT_FALSE(waiter.goaway_received());

  holder.write(held, std::string(kHeld - kSent, 'h'), true);
  EXPECT_EQ(holder.finish(held).body, std::to_string(kHeld));
}

// Streams that send their first window of a body of unknown length and
// then nothing: what they sent is charged to the server's bound on bodies,
// and past it a new stream's first window is refused (REFUSED_STREAM) or
// room made by closing the connections slowest to drain, so what is held
// stays within the bound (and, beyond it, one connection's windows and the
// credit of one body).
TEST_F(Http2Admission, FirstWindowsCountWithinTheBoundOnBodies) {
  constexpr std::size_t kWindow = 65535, kStreams = 20, kConnections = 8;
  ServerLimits limits;
  limits.held_body_bytes = 4 * 1024 * 1024;
  limits.body_rate.grace = std::chrono::hours(1);
  // Only the making of room closes a connection here.
  limits.request_timeout = std::chrono::hours(1);
  limits.idle_timeout = std::chrono::hours(1);
  start(limits);
  std::vector<std::unique_ptr<Http2Client>> clients;
  std::vector<std::vector<std::int32_t>> ids(kConnections);
  for (std::size_t c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<Http2Client>(port_));
    for (std::size_t s = 0; s < kStreams; ++s) {
      ids[c].push_back(clients[c]->open("POST", "/size"));
      clients[c]->write(ids[c].back(), std::string(kWindow, 'w'));
    }
  }
  const auto refused = [&](std::size_t c, std::int32_t id) {
    return clients[c]->reply(id).reset_code == NGHTTP2_REFUSED_STREAM;
  };
  // Each connection has sent all its windows let it, or was closed.
  const auto settled = [&](std::size_t c) {
    return clients[c]->goaway_received() || std::all_of(ids[c].begin(), ids[c].end(), [&](auto id) {
             return refused(c, id) || clients[c]->uploaded(id) == kWindow;
           });
  };
  const auto sent_by_open = [&] {
    std::size_t sent = 0;
    for (std::size_t c = 0; c < kConnections; ++c) {
      if (clients[c]->goaway_received()) continue;
      for (auto id : ids[c]) sent += refused(c, id) ? 0 : clients[c]->uploaded(id);
    }
    return sent;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    done = true;
    for (std::size_t c = 0; c < kConnections; ++c) {
      // Reads what the server sent it (a GOAWAY among it).
      clients[c]->run_until([&] { return clients[c]->goaway_received(); },
                            std::chrono::milliseconds(20));
      done = done && settled(c);
    }
    // What the connections still open sent is held (with the credit the
    // server may have given one of them for the rest of its body).
    done = done && server().held_body_bytes() >= sent_by_open();
  }
  ASSERT_TRUE(done) << server().held_body_bytes() << " held, " << sent_by_open() << " sent";
  EXPECT_LE(server().held_body_bytes(),
            limits.held_body_bytes + kStreams * kWindow + kMaxBodyBytes);
  std::size_t refusals = 0;
  for (std::size_t c = 0; c < kConnections; ++c) {
    refusals += clients[c]->goaway_received() ? 1 : 0;
    for (auto id : ids[c]) refusals += refused(c, id) ? 1 : 0;
  }
  EXPECT_GT(refusals, 0u);
}

}  // namespace http2_admission_test
}  // namespace ormelk::api
