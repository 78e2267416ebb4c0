// Room for request bodies beside clients that hold it without sending: slow
// bodies that trickle on, the first windows of many streams, HTTP/1.1 bodies
// that declare much and send little. Honest uploads beside them, over
// HTTP/2 and HTTP/1.1, are answered; a connection closed for room refuses
// the streams it has not handled so that their clients may send them again.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "support/http2_client.hpp"
#include "support/live_server.hpp"
#include "support/loopback_socket.hpp"

namespace ormelk::api {
namespace upload_room_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Http2Client;

constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::size_t kDeclared = 2 * 1024 * 1024;

std::shared_ptr<const Router> upload_router() {
  auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
  // Answers the size of the body it got.
  router->open("POST", "/size",
               [](HttpRequest request, PathParams) -> asio::awaitable<HttpResponse> {
                 co_return text_response(200, std::to_string(request.body.size()));
               });
  return router;
}

ServerLimits room_limits() {
  ServerLimits limits;
  limits.drain_timeout = 100ms;
  return limits;
}

// Waits (bounded) until `done` holds.
bool becomes(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// HTTP/2 connections, each with `streams` uploads that declare kDeclared
// bytes, send `first` bytes at once and then `piece` bytes every `period`,
// a piece at a time (no more is queued while one waits for the server's
// credit). Driven on a thread of their own until stop().
class TricklingUploads {
 public:
  struct Shape {
    int connections = 1;
    int streams = 1;
    std::size_t first = 0;
    std::size_t piece = 1024;
    std::chrono::milliseconds period = 100ms;
  };

  TricklingUploads(std::uint16_t port, Shape shape) : shape_(shape) {
    const Http2Client::Fields declared = {{"content-length", std::to_string(kDeclared)}};
    for (int c = 0; c < shape_.connections; ++c) {
      Connection connection{std::make_unique<Http2Client>(port), {}, {}};
      for (int s = 0; s < shape_.streams; ++s) {
        connection.ids.push_back(connection.client->open("POST", "/size", declared));
        connection.written.push_back(0);
        send(connection, static_cast<std::size_t>(s), shape_.first);
      }
      connections_.push_back(std::move(connection));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~TricklingUploads() { stop(); }
  TricklingUploads(const TricklingUploads&) = delete;
  TricklingUploads& operator=(const TricklingUploads&) = delete;

  // Ends the thread; the clients are the test's to look at afterwards.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Body bytes handed to the connections so far.
  std::size_t sent() const { return sent_.load(); }

  // After stop(): calls `fn` for each client and the ids of its streams.
  void for_each(const std::function<void(Http2Client&, const std::vector<std::int32_t>&)>& fn) {
    for (auto& connection : connections_) fn(*connection.client, connection.ids);
  }

  // Whether the server has closed a connection or refused a stream, as
  // the thread last saw.
  bool any_closed_or_refused() const { return closed_or_refused_.load(); }

 private:
  struct Connection {
    std::unique_ptr<Http2Client> client;
    std::vector<std::int32_t> ids;
    std::vector<std::size_t> written;
  };

  void send(Connection& connection, std::size_t s, std::size_t bytes) {
    bytes = std::min(bytes, kDeclared - connection.written[s]);
    if (bytes == 0) return;
    connection.written[s] += bytes;
    connection.client->write(connection.ids[s], std::string(bytes, 'u'),
                             connection.written[s] == kDeclared);
  }

  void run() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      const bool due = std::chrono::steady_clock::now() >= next;
      if (due) next += shape_.period;
      std::size_t sent = 0;
      bool closed_or_refused = false;
      for (auto& connection : connections_) {
        Http2Client& client = *connection.client;
        for (std::size_t s = 0; s < connection.ids.size(); ++s) {
          const std::int32_t id = connection.ids[s];
          if (due && !client.goaway_received() && !client.reply(id).closed &&
              client.uploaded(id) == connection.written[s]) {
            send(connection, s, shape_.piece);
          }
          sent += client.uploaded(id);
          closed_or_refused = closed_or_refused || client.reply(id).reset_code == kRefusedStream;
        }
        if (!client.peer_closed()) client.run_until([] { return false; }, 2ms);
        closed_or_refused = closed_or_refused || client.goaway_received() || client.peer_closed();
      }
      sent_ = sent;
      closed_or_refused_ = closed_or_refused;
    }
  }

  const Shape shape_;
  std::vector<Connection> connections_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> closed_or_refused_{false};
  std::thread thread_;
};

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string upload_head(std::size_t length) {
  return "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Reads until the interim answer that lets the body come; false when the
// connection ended first.
bool read_continue(int fd) {
  std::string received;
  char chunk[256];
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received.compare(0, 12, "HTTP/1.1 100") == 0;
}

// HTTP/1.1 POSTs that declare kDeclared bytes and, once the server has
// taken each head (it asks for the body), send `piece` bytes every 100 ms,
// on a thread of their own until destroyed.
class SlowHttp1Bodies {
 public:
  SlowHttp1Bodies(std::uint16_t port, int count, std::size_t piece) {
    std::string head = upload_head(kDeclared);
    head.insert(head.size() - 2, "Expect: 100-continue\r\n");
    for (int i = 0; i < count; ++i) {
      const int fd = testing::connect_loopback(port);
      if (fd >= 0 && send_all(fd, head) && read_continue(fd)) {
        fds_.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    for (int fd : fds_) {
      send_all(fd, std::string(piece, 'b'));
    }
    thread_ = std::thread([this, piece] {
      std::size_t each = piece;
      while (!stop_ && each + piece < kDeclared) {
        std::this_thread::sleep_for(100ms);
        for (int fd : fds_) {
          send_all(fd, std::string(piece, 'b'));
        }
        each += piece;
        ++rounds_;
      }
    });
  }
  ~SlowHttp1Bodies() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  SlowHttp1Bodies(const SlowHttp1Bodies&) = delete;
  SlowHttp1Bodies& operator=(const SlowHttp1Bodies&) = delete;

  std::size_t connected() const { return fds_.size(); }
  // The pieces sent to every body since the first.
  int rounds() const { return rounds_.load(); }

 private:
  std::vector<int> fds_;
  std::atomic<int> rounds_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What an honest upload got.
struct UploadOutcome {
  unsigned status = 0;
  std::string body;
  bool goaway = false;
  std::int32_t goaway_last_stream_id = 0;
  std::int32_t stream_id = 0;
  std::uint32_t reset_code = 0;
};

// An HTTP/2 upload of `size` bytes on a connection of its own, sent as fast
// as the server takes it.
UploadOutcome upload_over_http2(std::uint16_t port, std::size_t size) {
  Http2Client client(port);
  const std::int32_t id = client.submit("POST", "/size", {{"content-length", std::to_string(size)}},
                                        std::string(size, 'h'));
  const auto& reply = client.finish(id, 60s);
  return {reply.status, reply.body,      client.goaway_received(), client.goaway_last_stream_id(),
          id,           reply.reset_code};
}

// An HTTP/1.1 upload of `size` bytes sent 64 KiB every 250 ms (256 KiB/s);
// counts the pieces it has sent in `pieces`.
UploadOutcome upload_over_http1(std::uint16_t port, std::size_t size, std::atomic<int>& pieces) {
  UploadOutcome outcome;
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return outcome;
  bool sent = send_all(fd, upload_head(size));
  for (std::size_t done = 0; sent && done < size; done += 64 * 1024) {
    if (done > 0) std::this_thread::sleep_for(250ms);
    sent = send_all(fd, std::string(std::min<std::size_t>(64 * 1024, size - done), 'h'));
    ++pieces;
  }
  std::string received;
  char chunk[4096];
  for (;;) {
    const auto end = received.find("\r\n\r\n");
    if (end != std::string::npos && received.size() > end + 4) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (received.compare(0, 9, "HTTP/1.1 ") == 0 && received.size() >= 12) {
    outcome.status = static_cast<unsigned>(std::stoul(received.substr(9, 3)));
    const auto end = received.find("\r\n\r\n");
    if (end != std::string::npos) outcome.body = received.substr(end + 4);
  }
  return outcome;
}

// Runs `count` uploads at once, each on a thread of its own.
std::vector<UploadOutcome> uploads_at_once(int count,
                                           const std::function<UploadOutcome()>& upload) {
  std::vector<UploadOutcome> outcomes(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (auto& outcome : outcomes) threads.emplace_back([&] { outcome = upload(); });
  for (auto& thread : threads) thread.join();
  return outcomes;
}

void expect_answered(const std::vector<UploadOutcome>& outcomes, std::size_t size,
                     const std::string& what) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(what + " " + std::to_string(i + 1) + " of " + std::to_string(outcomes.size()));
    EXPECT_EQ(outcomes[i].status, 200u)
        << "GOAWAY " << outcomes[i].goaway << ", reset " << outcomes[i].reset_code;
    EXPECT_EQ(outcomes[i].body, std::to_string(size));
    EXPECT_FALSE(outcomes[i].goaway);
  }
}

// Beside 32 uploads that trickle at 10 KB/s, holding credit for bodies of
// 2 MiB, HTTP/2 uploads of 1 MiB that wait for credit are answered and
// their connections are never closed.
TEST(UploadRoom, UploadsWaitingForCreditBesideTricklesAreAnswered) {
  testing::LiveServer live(upload_router(), room_limits());
  TricklingUploads trickles(live.port(), {32, 1, 1024, 1024, 100ms});
  // Every trickle has begun to send.
  ASSERT_TRUE(becomes([&] { return trickles.sent() >= 2 * 32 * 1024u; }));
  constexpr std::size_t kSize = 1024 * 1024;
  const auto outcomes = uploads_at_once(5, [&] { return upload_over_http2(live.port(), kSize); });
  expect_answered(outcomes, kSize, "HTTP/2 upload");
}

// Beside 28 HTTP/1.1 POSTs that declare 2 MiB and send 1.5 KB/s, HTTP/2
// uploads of 200 KB are answered.
TEST(UploadRoom, SlowHttp1BodiesLeaveRoomForHttp2Uploads) {
  testing::LiveServer live(upload_router(), room_limits());
  SlowHttp1Bodies slow(live.port(), 28, 150);
  ASSERT_EQ(slow.connected(), 28u);
  // The server has the heads of every body, and their pieces come.
  ASSERT_TRUE(becomes([&] { return slow.rounds() >= 5; }));
  ASSERT_GE(live.server().held_body_bytes(), 28 * 150u);
  constexpr std::size_t kSize = 200 * 1000;
  const auto outcomes = uploads_at_once(5, [&] { return upload_over_http2(live.port(), kSize); });
  expect_answered(outcomes, kSize, "HTTP/2 upload");
}

// Beside 12 connections of 100 streams each that announce 2 MiB bodies and
// send 1.5 KB/s on each, HTTP/2 uploads of 200 KB and HTTP/1.1 uploads of
// 1 MiB at 256 KiB/s are answered.
TEST(UploadRoom, FirstWindowsOfManyStreamsLeaveRoomForUploads) {
  testing::LiveServer live(upload_router(), room_limits());
  TricklingUploads streams(live.port(), {12, 100, 4096, 1500, 1000ms});
  // The first pieces of most streams have arrived.
  ASSERT_TRUE(becomes([&] { return live.server().held_body_bytes() >= 2 * 1024 * 1024u; }));
  constexpr std::size_t kHttp2Size = 200 * 1000, kHttp1Size = 1024 * 1024;
  std::vector<UploadOutcome> http2, http1;
  std::atomic<int> pieces{0};
  std::thread over_http1([&] {
    http1 = uploads_at_once(5, [&] { return upload_over_http1(live.port(), kHttp1Size, pieces); });
  });
  // The HTTP/2 uploads come while those over HTTP/1.1 are under way.
  const bool under_way = becomes([&] { return pieces >= 2 * 5; });
  http2 = uploads_at_once(5, [&] { return upload_over_http2(live.port(), kHttp2Size); });
  over_http1.join();
  EXPECT_TRUE(under_way);
  expect_answered(http2, kHttp2Size, "HTTP/2 upload");
  expect_answered(http1, kHttp1Size, "HTTP/1.1 upload");
}

// Every stream that got no answer on a connection the server closed was
// refused so that it may be sent again: above the GOAWAY's last stream id,
// or reset with REFUSED_STREAM.
void expect_unanswered_streams_refused(Http2Client& client, const std::vector<std::int32_t>& ids,
                                       const std::string& what) {
  std::vector<std::int32_t> lost;
  for (const std::int32_t id : ids) {
    const auto& reply = client.reply(id);
    if (reply.status != 0) continue;
    if (reply.closed && reply.reset_code == kRefusedStream) continue;
    if (client.goaway_received() && id > client.goaway_last_stream_id()) continue;
    if (!client.goaway_received() && !client.peer_closed() && !reply.closed) continue;  // goes on
    lost.push_back(id);
  }
  if (lost.empty()) return;
  ADD_FAILURE() << what << ": " << lost.size() << " of " << ids.size()
                << " streams ended unanswered, the first " << lost.front() << " (reset "
                << client.reply(lost.front()).reset_code << "), GOAWAY " << client.goaway_received()
                << " with last stream " << client.goaway_last_stream_id() << " and code "
                << client.goaway_code();
}

// Past the bound on bodies, held by the first windows of many streams, the
// server makes room by closing connections or refusing streams; what it
// closes is refused so that the clients may retry it, never given up as
// processed while its body still arrives.
TEST(UploadRoom, AConnectionClosedForRoomRefusesItsUnhandledStreams) {
  ServerLimits limits = room_limits();
  limits.held_body_bytes = 8 * 1024 * 1024;
  testing::LiveServer live(upload_router(), limits);
  TricklingUploads streams(live.port(), {4, 100, 4096, 1500, 1000ms});
  Http2Client upload(live.port());
  constexpr std::size_t kSize = 1024 * 1024;
  const std::int32_t id = upload.submit(
      "POST", "/size", {{"content-length", std::to_string(kSize)}}, std::string(kSize, 'h'));
  upload.run_until([&] { return upload.reply(id).closed; }, 60s);
  // Room was made: something was closed or refused.
  ASSERT_TRUE(becomes([&] { return streams.any_closed_or_refused(); }));
  streams.stop();
  // What the closed connections still had on their way came.
  streams.for_each([](Http2Client& client, const std::vector<std::int32_t>& ids) {
    if (!client.goaway_received()) return;
    client.run_until(
        [&] {
          return std::all_of(ids.begin(), ids.end(),
                             [&](auto id) { return client.reply(id).closed; });
        },
        20s);
  });
  expect_unanswered_streams_refused(upload, {id}, "the upload");
  int connection = 0;
  streams.for_each([&](Http2Client& client, const std::vector<std::int32_t>& ids) {
    expect_unanswered_streams_refused(client, ids, "connection " + std::to_string(++connection));
  });
}

}  // namespace upload_room_test
}  // namespace ormelk::api
