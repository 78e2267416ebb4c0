// HTTP/1.1 heads as a hostile client sends them: bodies whose end cannot be
// known (Transfer-Encoding that does not end in one "chunked", or that comes
// with Content-Length) and the Host field missing or doubled are refused and
// the connection closed, so no body is ever run as a request; HTTP/1.0 with
// Transfer-Encoding ends its connection; answers to HEAD that are refused
// before a handler carry no body; the connection's own refusals carry vary.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/http/browser_safety.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpReply;

// Requests of /smuggled that reached their handler, in every test.
std::atomic<int> smuggled_runs{0};

asio::awaitable<HttpResponse> smuggled_handler(HttpRequest, PathParams) {
  ++smuggled_runs;
  co_return text_response(200, "smuggled");
}

asio::awaitable<HttpResponse> body_size_handler(HttpRequest request, PathParams) {
  co_return text_response(200, std::to_string(request.body.size()));
}

asio::awaitable<HttpResponse> ping_handler(HttpRequest, PathParams) {
  co_return text_response(200, "pong");
}

std::shared_ptr<Router> wire_router(std::optional<std::string> key = std::nullopt) {
  auto router = std::make_shared<Router>(key, HostNames{"127.0.0.1", "testhost"});
  router->api("POST", "/search", body_size_handler);
  router->api("GET", "/thing", ping_handler);
  router->open("GET", "/smuggled", smuggled_handler);
  router->open("GET", "/ping", ping_handler);
  return router;
}

constexpr std::string_view kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A body whose end the server cannot know is never read as the next
// request: the head is refused, the connection closed after the answer.
TEST(Http1Wire, TransferEncodingThatDoesNotEndInOneChunkedIsRefused) {
  testing::LiveServer live(wire_router());
  struct Case {
    const char* what;
    std::string fields;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", 400},
      {"empty", "Transfer-Encoding: \r\n", 400},
      {"not a coding", "Transfer-Encoding: chu nked\r\n", 400},
      {"identity, then Content-Length", "Transfer-Encoding: identity\r\nContent-Length: 0\r\n",
       400},
      {"chunked, then Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", 400},
      {"Content-Length, then chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", 400},
      {"a coding the service does not know before chunked", "Transfer-Encoding: gzip, chunked\r\n",
       501},
      {"the same in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  const int before = smuggled_runs;
  for (const Case& c : cases) {
    HttpConnection client(live.port());
    client.send("POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n" +
                std::string(kSmuggled));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.header("connection"), "close") << c.what;
    EXPECT_EQ(reply.header("vary"), std::string(kCorsVary)) << c.what;
    EXPECT_TRUE(client.read_to_close()) << c.what;
    EXPECT_EQ(client.received().find("smuggled"), std::string::npos) << c.what;
  }
  EXPECT_EQ(smuggled_runs, before);

  // One chunked at the end is read as the body.
  HttpConnection plain(live.port());
  plain.send(
      "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  HttpReply chunked = plain.read_reply();
  EXPECT_EQ(chunked.status, 200u);
  EXPECT_EQ(chunked.body, "3");
}

// HTTP/1.0 has no chunked framing of its own: a request that carries
// Transfer-Encoding is answered, then its connection closes, keep-alive or
// not.
TEST(Http1Wire, Http10WithTransferEncodingEndsItsConnection) {
  testing::LiveServer live(wire_router());
  HttpConnection client(live.port());
  client.send(
      "POST /api/search HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n" +
      std::string(kSmuggled));
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "3");
  EXPECT_FALSE(reply.header("connection").has_value()) << "an HTTP/1.0 answer that closes";
  EXPECT_TRUE(client.read_to_close());
  EXPECT_EQ(client.received().find("smuggled"), std::string::npos);

  HttpConnection kept(live.port());
  kept.send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.read_reply().status, 200u) << "no Host is needed over HTTP/1.0";
  kept.send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.read_reply().status, 200u) << "and the connection was kept";
}

// An HTTP/1.1 request names exactly one host, any request at most one.
TEST(Http1Wire, AMissingOrDoubledHostIsRefused) {
  testing::LiveServer live(wire_router());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"HTTP/1.1 without Host", "GET /ping HTTP/1.1\r\n\r\n"},
      {"allowed, then foreign",
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"},
      {"foreign, then allowed",
       "GET /ping HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n"},
      {"HTTP/1.0 with two", "GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& [what, bytes] : cases) {
    HttpConnection client(live.port());
    client.send(bytes + std::string(kSmuggled));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, 400u) << what;
    EXPECT_EQ(reply.header("vary"), std::string(kCorsVary)) << what;
    EXPECT_TRUE(client.read_to_close()) << what;
    EXPECT_EQ(client.received().find("smuggled"), std::string::npos) << what;
  }
}

// HEAD refused before its handler (no key, a foreign Host) has the head of
// the refusal and no body, so the next answer on the connection is read
// from its first byte.
TEST(Http1Wire, ARefusedHeadCarriesNoBody) {
  struct Case {
    const char* what;
    std::optional<std::string> key;
    std::string head;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"no key", "secret", "HEAD /api/thing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401},
      {"host not allowed", std::nullopt, "HEAD /ping HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"no such path", std::nullopt, "HEAD /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    testing::LiveServer live(wire_router(c.key));
    HttpConnection client(live.port());
    client.send(c.head + "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    HttpReply refused = client.read_reply(true);
    EXPECT_EQ(refused.status, c.status) << c.what;
    EXPECT_TRUE(refused.header("content-length").has_value()) << c.what;
    HttpReply next = client.read_reply();
    EXPECT_EQ(next.status, 200u) << c.what;
    EXPECT_EQ(next.body, "pong") << c.what;
  }
}

// A request that comes too slowly is answered 408 by the connection itself,
// with the vary field of every answer.
TEST(Http1Wire, The408AnswerCarriesVary) {
  ServerLimits limits;
  limits.request_timeout = 200ms;
  testing::LiveServer live(wire_router(), limits);
  HttpConnection client(live.port());
  client.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 408u);
  EXPECT_EQ(reply.header("vary"), std::string(kCorsVary));
}

}  // namespace
}  // namespace ormelk::api
