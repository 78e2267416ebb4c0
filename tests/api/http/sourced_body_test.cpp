// Bodies made as they are sent (BodySource) over HTTP/1.1 and HTTP/2: a
// client that reads gets every byte with the announced length; clients that
// never read leave the server holding about one piece each, not the body; a
// source that falls short of its length ends the answer with a reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http/body_stream.hpp"
#include "api/http/server.hpp"
#include "support/http2_client.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Http2Client;
using testing::HttpConnection;

constexpr std::size_t kPiece = 64 * 1024;

// Bytes every pattern source has made so far.
std::atomic<std::uint64_t> pattern_made{0};

// The pattern's bytes from `from` on: 'a' + position % 26.
std::string pattern_bytes(std::uint64_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (from + i) % 26);
  return out;
}

// Announces `size` bytes of the pattern and makes them in pieces; gives out
// after `gives` bytes (a source that falls short).
class PatternSource final : public BodySource {
 public:
  PatternSource(std::uint64_t size, std::uint64_t gives) : size_(size), gives_(gives) {}
  std::uint64_t size() const override { return size_; }
  asio::awaitable<std::optional<std::string>> next() override {
    const std::uint64_t left = std::min(size_, gives_) - made_;
    if (left == 0) co_return std::nullopt;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    std::string piece = pattern_bytes(made_, n);
    made_ += n;
    pattern_made += n;
    co_return piece;
  }

 private:
  std::uint64_t size_;
  std::uint64_t gives_;
  std::uint64_t made_ = 0;
};

std::uint64_t query_number(const HttpRequest& request, std::string_view key) {
  const std::string query(request.query());
  const auto at = query.find(std::string(key) + "=");
  if (at == std::string::npos) return 0;
  return std::stoull(query.substr(at + key.size() + 1));
}

// "/pattern?size=N[&gives=M]"
asio::awaitable<HttpResponse> pattern_handler(HttpRequest request, PathParams) {
  const std::uint64_t size = query_number(request, "size");
  const std::uint64_t gives = query_number(request, "gives");
  HttpResponse response = text_response(200, std::string());
  response.source = std::make_shared<PatternSource>(size, gives == 0 ? size : gives);
  co_return response;
}

// Waits (bounded) until the pattern sources have made nothing new for a
// while; gives what they made.
std::uint64_t settled_made() {
  std::uint64_t last = pattern_made.load();
  int quiet = 0;
  for (int i = 0; i < 400 && quiet < 10; ++i) {
    std::this_thread::sleep_for(25ms);
    const std::uint64_t now = pattern_made.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

class SourcedBody : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
    router->open("GET", "/pattern", pattern_handler);
    live_.emplace(std::move(router));
    port_ = live_->port();
    pattern_made = 0;
  }

  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

TEST_F(SourcedBody, AReaderGetsTheWholeBodyWithItsLengthOverBothProtocols) {
  const std::uint64_t size = 3 * kPiece + 123;
  const std::string expected = pattern_bytes(0, size);
  HttpConnection http1(port_);
  for (int i = 0; i < 2; ++i) {  // the connection stays open for the next request
    http1.send("GET /pattern?size=" + std::to_string(size) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto reply = http1.read_reply();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-length"), std::to_string(size));
    EXPECT_EQ(reply.body, expected);
  }
  EXPECT_NE(http1.received().find("\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"),
            std::string::npos);
  http1.send("HEAD /pattern?size=" + std::to_string(size) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = http1.read_reply(true);
  EXPECT_EQ(head.header("content-length"), std::to_string(size));
  EXPECT_TRUE(head.body.empty());

  Http2Client http2(port_);
  auto reply = http2.request("GET", "/pattern?size=" + std::to_string(size));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-length"), std::to_string(size));
  EXPECT_EQ(reply.reset_code, 0u);
  EXPECT_EQ(reply.body, expected);
}

TEST_F(SourcedBody, Http1ClientsThatNeverReadHoldWhatTheSocketsTookNotTheBody) {
  constexpr int kClients = 20;
  constexpr std::uint64_t kSize = 64ull << 20;
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(port_));
    clients.back()->send("GET /pattern?size=" + std::to_string(kSize) +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  const std::uint64_t made = settled_made();
  // Each connection has made what its socket buffers took and one piece,
  // a few MB on loopback, far from its 64 MB.
  EXPECT_GT(made, 0u);
  EXPECT_LT(made, kClients * (16ull << 20));
  // One of them reads after all: it gets its whole body.
  auto reply = clients.front()->read_reply();
  EXPECT_EQ(reply.body.size(), kSize);
}

TEST_F(SourcedBody, Http2StreamsWithAClosedWindowMakeNothing) {
  // The connection's share of answers being sent at once is going, the
  // rest of its streams wait their turn.
  constexpr int kStreams = 50;
  const std::size_t share = h2::HoldLimits{}.handlers_per_connection;
  Http2Client closed(port_, 0);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(closed.submit("GET", "/pattern?size=4000000"));
  ASSERT_TRUE(closed.run_until([&] {
    return static_cast<std::size_t>(std::count_if(
               ids.begin(), ids.end(), [&](auto id) { return closed.reply(id).status != 0; })) ==
               share &&
           live_->server().http2_waiting_streams() == kStreams - share;
  }));
  EXPECT_EQ(closed.reply(ids[0]).header("content-length"), "4000000");
  EXPECT_EQ(settled_made(), 0u);

  // Another connection that reads gets its body in full meanwhile.
  Http2Client reader(port_);
  auto reply = reader.request("GET", "/pattern?size=4000000");
  EXPECT_EQ(reply.body, pattern_bytes(0, 4000000));
  EXPECT_EQ(pattern_made.load(), 4000000u);
}

TEST_F(SourcedBody, ASourceThatFallsShortResetsTheAnswer) {
  const std::string target =
      "/pattern?size=" + std::to_string(4 * kPiece) + "&gives=" + std::to_string(kPiece);
  HttpConnection http1(port_);
  http1.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(http1.read_to_close());
  EXPECT_LT(http1.received().size(), 4 * kPiece);

  Http2Client http2(port_);
  auto reply = http2.request("GET", target);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.reset_code, 2u);  // INTERNAL_ERROR
  EXPECT_LT(reply.body.size(), 4 * kPiece);
}

}  // namespace
}  // namespace ormelk::api
