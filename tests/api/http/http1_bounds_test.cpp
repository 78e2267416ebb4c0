// What HTTP/1.1 clients can hold and how long they are given: request
// bodies being read are bounded over all connections by what has arrived
// of them (past the bound the upload slowest to drain goes), the body rate counts the bytes
// that came with the head, and an answer read a few kilobytes at a time is
// written whole, its time-out counted from the last byte the client took.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "runtime/semaphore.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpReply;

constexpr std::size_t kSlowAnswer = 200 * 1000;

asio::awaitable<HttpResponse> upload_size_handler(HttpRequest request, PathParams) {
  co_return text_response(200, std::to_string(request.body.size()));
}

asio::awaitable<HttpResponse> slow_answer_handler(HttpRequest, PathParams) {
  co_return text_response(200, std::string(kSlowAnswer, 's'));
}

std::shared_ptr<Router> bounds_router() {
  auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
  router->api("POST", "/upload", upload_size_handler);
  router->open("GET", "/slow-answer", slow_answer_handler);
  return router;
}

// Limits under which only the bounds under test close connections.
ServerLimits patient_limits() {
  ServerLimits limits;
  limits.first_byte_timeout = 600s;
  limits.request_timeout = 600s;
  limits.idle_timeout = 600s;
  limits.write_timeout = 600s;
  limits.body_rate.grace = 600s;
  limits.drain_timeout = 100ms;
  return limits;
}

// Waits (bounded) until `done` holds.
template <class Fn>
bool becomes(Fn done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string upload_head(std::size_t length) {
  return "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Bodies being read hold what has arrived of them, not their declared
// length, over all connections: past the bound one upload goes (closed, or
// answered 503 when the charge was its own), and the others are read whole.
TEST(Http1Bounds, BodiesBeingReadAreBoundedOverAllConnections) {
  constexpr std::size_t kDeclared = 500 * 1000;
  constexpr std::size_t kSent = 300 * 1024;
  ServerLimits limits = patient_limits();
  // Two sent parts fit, three do not.
  limits.held_body_bytes = 800 * 1024;
  testing::LiveServer live(bounds_router(), limits);
  HttpServer& server = live.server();
  const std::string part(kSent, 'b');

  std::vector<std::unique_ptr<HttpConnection>> uploads;
  for (std::size_t i = 1; i <= 3; ++i) {
    uploads.push_back(std::make_unique<HttpConnection>(live.port()));
    uploads.back()->send(upload_head(kDeclared) + part);
    if (i < 3) {
      ASSERT_TRUE(becomes([&] { return server.held_body_bytes() >= i * kSent; })) << i;
      EXPECT_LT(server.held_body_bytes(), i * kDeclared) << i;
    }
  }
  std::size_t gone = uploads.size();
  ASSERT_TRUE(becomes([&] {
    for (std::size_t i = 0; i < uploads.size() && gone == uploads.size(); ++i) {
      if (uploads[i]->closed_within(1ms)) gone = i;
    }
    return gone < uploads.size();
  }));
  const std::string& refusal = uploads[gone]->received();
  EXPECT_TRUE(refusal.empty() || refusal.starts_with("HTTP/1.1 503")) << refusal;
  EXPECT_TRUE(becomes([&] { return server.held_body_bytes() <= limits.held_body_bytes; }));

  for (std::size_t i = 0; i < uploads.size(); ++i) {
    if (i == gone) continue;
    uploads[i]->send(std::string(kDeclared - kSent, 'b'));
    HttpReply reply = uploads[i]->read_reply();
    EXPECT_EQ(reply.status, 200u) << i;
    EXPECT_EQ(reply.body, std::to_string(kDeclared)) << i;
  }
  EXPECT_TRUE(becomes([&] { return server.held_body_bytes() == 0; }));
}

// The body rate counts what came along with the head: a burst sent with it
// is credit for a slower rest.
TEST(Http1Bounds, TheBodyRateCountsTheBytesThatCameWithTheHead) {
  ServerLimits limits = patient_limits();
  limits.body_rate.grace = 200ms;
  limits.body_rate.min_bytes_per_second = 1000;
  testing::LiveServer live(bounds_router(), limits);
  constexpr std::size_t kBurst = 3000;  // three seconds of credit
  constexpr std::size_t kRest = 100;
  HttpConnection client(live.port(), 30s);
  client.send(upload_head(kBurst + kRest) + std::string(kBurst, 'b'));
  // The rest, 10 bytes every 50 ms: far slower than the rate on its own.
  for (std::size_t sent = 0; sent < kRest && !client.closed_within(50ms); sent += 10) {
    client.send(std::string(10, 'r'));
  }
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, std::to_string(kBurst + kRest));
}

// A client socket with a small receive buffer that takes an answer a few
// kilobytes at a time.
class SmallReader {
 public:
  explicit SmallReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval wait{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SmallReader() { ::close(fd_); }
  SmallReader(const SmallReader&) = delete;
  SmallReader& operator=(const SmallReader&) = delete;

  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Takes up to `most` bytes of what has arrived; false at the end.
  bool take(std::size_t most) {
    std::string chunk(most, '\0');
    const ssize_t n = ::recv(fd_, chunk.data(), most, 0);
    if (n <= 0) return false;
    received.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  std::string received;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A client that takes a couple of kilobytes at a time, each well within
// the write time-out, gets the whole answer, though its bytes free the
// server's send buffer too slowly for a write to complete within that
// time-out.
TEST(Http1Bounds, AClientThatTakesAFewKilobytesAtATimeGetsTheWholeAnswer) {
  ServerLimits limits = patient_limits();
  // With these buffers a write waits some 1.5 s for room while the client
  // takes 2 KiB every 100 ms, and the client's side acknowledges bytes every
  // 0.3 s or so.
  limits.write_timeout = 800ms;
  limits.send_buffer_bytes = 48 * 1024;
  testing::LiveServer live(bounds_router(), limits);
  SmallReader reader(live.port());
  ASSERT_TRUE(
      reader.send("GET /slow-answer HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // 2 KiB every 100 ms.
  while (reader.take(2048)) std::this_thread::sleep_for(100ms);
  const auto end = reader.received.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(reader.received.size() - end - 4, kSlowAnswer);
}

// The descriptors of this process.
std::size_t descriptors_of_process() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::atomic<int> never_ending_started{0};

asio::awaitable<HttpResponse> never_ending_handler(HttpRequest, PathParams) {
  ++never_ending_started;
  runtime::AsyncSemaphore never(0);
  auto permit = co_await never.acquire();
  co_return text_response(200, "unreachable");
}

// A handler that never ends holds no connection past the request time-out
// once its client has gone; one whose client is still there keeps it.
TEST(Http1Bounds, AHandlerThatNeverEndsHoldsNoConnectionOfAClientThatHasGone) {
  ServerLimits limits = patient_limits();
  limits.request_timeout = 200ms;
  auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
  router->open("GET", "/never", never_ending_handler);
  testing::LiveServer live(router, limits);
  std::atomic<int>* started = &never_ending_started;

  HttpConnection staying(live.port());
  staying.send_request("GET", "/never");
  ASSERT_TRUE(becomes([&] { return started->load() == 1; }));
  const std::size_t descriptors = descriptors_of_process();
  auto leaving = std::make_unique<HttpConnection>(live.port());
  leaving->send_request("GET", "/never");
  ASSERT_TRUE(becomes([&] { return started->load() == 2; }));
  leaving.reset();

  // The server's end of the connection whose client left is closed.
  EXPECT_TRUE(becomes([&] { return descriptors_of_process() == descriptors; }));
  // The staying client was looked at first, and is still connected.
  EXPECT_FALSE(staying.closed_within(0ms));
}

}  // namespace
}  // namespace ormelk::api
