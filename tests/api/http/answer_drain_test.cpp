// Clients that let the server send them a byte of their answers now and
// then hold what they asked for without draining it: beside them, a reader
// that takes its answers piece by piece, pausing between pieces as a real
// consumer does, is never the one closed, over HTTP/2 or HTTP/1.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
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
namespace answer_drain_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Http2Client;
using testing::raw_frame;

constexpr std::size_t kPage = 256 * 1024;
// What an honest reader takes before each of its pauses.
constexpr std::size_t kPiece = 64 * 1024;
// The pause a consumer makes between pieces: longer than the dribblers'
// tick, so that judged by the time of its last byte taken an honest reader
// would look staler than any of them, though it drains far faster.
constexpr auto kPause = 250ms;
constexpr auto kTick = 100ms;
constexpr int kDribblers = 24;
constexpr int kDribbledStreams = 4;

std::shared_ptr<const Router> page_router() {
  auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
  router->open("GET", "/page", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    co_return text_response(200, std::string(kPage, 'p'));
  });
  return router;
}

// Bounds small enough that two dozen dribblers hold past them.
ServerLimits drain_limits() {
  ServerLimits limits;
  limits.held_answer_bytes = 4 * 1024 * 1024;
  limits.http2_holds.answer_bytes_per_connection = 512 * 1024;
  return limits;
}

// An HPACK literal field, its name given by an index of the static table.
std::string indexed_name_field(std::uint8_t index, std::string_view value) {
  std::string out;
  out += static_cast<char>(index);
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

std::string u32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// An HTTP/2 client of raw frames that announces a stream window of 0, asks
// for pages on a few streams and, at each tick(), lets the server send one
// more byte of each. It answers SETTINGS and PING as the protocol asks.
class Dribbler {
 public:
  Dribbler(std::uint16_t port, int streams, std::atomic<std::size_t>& answers_begun)
      : fd_(testing::connect_loopback(port)), streams_(streams), answers_begun_(answers_begun) {
    if (fd_ < 0) return;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += raw_frame(0x4, 0, 0, std::string("\x00\x04", 2) + u32(0));  // INITIAL_WINDOW_SIZE 0
    for (int i = 0; i < streams_; ++i) {
      const std::string block = std::string("\x82\x86", 2) + indexed_name_field(4, "/page") +
                                indexed_name_field(1, "127.0.0.1");
      out += raw_frame(0x1, 0x5, stream_id(i), block);  // END_STREAM | END_HEADERS
    }
    send_all(out);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Dribbler() {
    if (fd_ >= 0) ::close(fd_);
  }
  Dribbler(const Dribbler&) = delete;
  Dribbler& operator=(const Dribbler&) = delete;

  // Still served: connected, and no GOAWAY came.
  bool open() const { return fd_ >= 0 && !ended_; }

  // Reads what came, and grants one byte to each stream.
  void tick() {
    read_available();
    if (!open()) return;
    std::string out;
    for (int i = 0; i < streams_; ++i) out += raw_frame(0x8, 0, stream_id(i), u32(1));
    send_all(out);
  }

 private:
  static std::uint32_t stream_id(int i) { return static_cast<std::uint32_t>(2 * i + 1); }

  void send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ended_ = true;
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  void read_available() {
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended_ = true;
        return;
      }
      if (n < 0) break;
      in_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string out;
    while (in_.size() >= 9) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
      const std::size_t length =
          (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
      if (in_.size() < 9 + length) break;
      const std::uint8_t type = byte(3), flags = byte(4);
      if (type == 0x4 && !(flags & 0x1)) out += raw_frame(0x4, 0x1, 0, {});
      if (type == 0x6 && !(flags & 0x1)) out += raw_frame(0x6, 0x1, 0, in_.substr(9, length));
      if (type == 0x1) ++answers_begun_;
      if (type == 0x7) ended_ = true;
      in_.erase(0, 9 + length);
    }
    if (!out.empty()) send_all(out);
  }

  int fd_;
  int streams_;
  // The answers whose head came, counted over the crowd.
  std::atomic<std::size_t>& answers_begun_;
  bool ended_ = false;
  std::string in_;
};

// Two dozen dribblers on a thread of their own, each replaced by a new one
// when the server closes it, as a client that keeps to the protocol may.
class DribblingCrowd {
 public:
  explicit DribblingCrowd(std::uint16_t port) : port_(port) {
    for (int i = 0; i < kDribblers; ++i) {
      crowd_.push_back(std::make_unique<Dribbler>(port_, kDribbledStreams, answers_begun_));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~DribblingCrowd() {
    stop_ = true;
    thread_.join();
  }
  DribblingCrowd(const DribblingCrowd&) = delete;
  DribblingCrowd& operator=(const DribblingCrowd&) = delete;

  std::size_t replaced() const { return replaced_.load(); }
  std::size_t answers_begun() const { return answers_begun_.load(); }

 private:
  void run() {
    while (!stop_) {
      for (auto& dribbler : crowd_) {
        dribbler->tick();
        if (!dribbler->open()) {
          dribbler = std::make_unique<Dribbler>(port_, kDribbledStreams, answers_begun_);
          ++replaced_;
        }
      }
      std::this_thread::sleep_for(kTick);
    }
  }

  const std::uint16_t port_;
  std::vector<std::unique_ptr<Dribbler>> crowd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> replaced_{0};
  std::atomic<std::size_t> answers_begun_{0};
  std::thread thread_;
};

// What an honest reader got: the pages it read whole, and whether the
// server closed it before it was done.
struct ReaderOutcome {
  int pages = 0;
  bool closed = false;
  std::string what;
};

// Reads `pages` pages over HTTP/2, one at a time, each a piece at a time
// with a pause after each piece.
ReaderOutcome read_pages_over_http2(std::uint16_t port, int pages) {
  ReaderOutcome outcome;
  Http2Client client(port);
  for (int page = 0; page < pages; ++page) {
    const std::int32_t id = client.submit("GET", "/page");
    std::size_t taken = 0;
    while (!client.reply(id).closed) {
      const bool read = client.run_until(
          [&] { return client.reply(id).closed || client.reply(id).body.size() >= taken + kPiece; },
          60s);
      if (!read || client.goaway_received()) {
        outcome.closed = true;
        outcome.what = "closed after " + std::to_string(client.reply(id).body.size()) +
                       " bytes of page " + std::to_string(page + 1) + " (GOAWAY " +
                       std::to_string(client.goaway_received()) + ")";
        return outcome;
      }
      taken = client.reply(id).body.size();
      std::this_thread::sleep_for(kPause);
    }
    if (client.reply(id).status != 200 || client.reply(id).body.size() != kPage) {
      outcome.closed = true;
      outcome.what = "page " + std::to_string(page + 1) + " answered " +
                     std::to_string(client.reply(id).status) + " with " +
                     std::to_string(client.reply(id).body.size()) + " bytes";
      return outcome;
    }
    ++outcome.pages;
  }
  return outcome;
}

// The same over HTTP/1.1 on one kept-alive connection with a small receive
// buffer.
ReaderOutcome read_pages_over_http1(std::uint16_t port, int pages) {
  ReaderOutcome outcome;
  const int fd = testing::connect_loopback(port, 60s, 16 * 1024);
  if (fd < 0) {
    outcome.closed = true;
    outcome.what = "no connection";
    return outcome;
  }
  const std::string request = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buffer;
  for (int page = 0; page < pages; ++page) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      outcome.closed = true;
      outcome.what = "could not ask for page " + std::to_string(page + 1);
      break;
    }
    std::size_t whole = std::string::npos;  // the reply's size once its head came
    std::size_t since_pause = 0;
    while (whole == std::string::npos || buffer.size() < whole) {
      char chunk[16 * 1024];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      since_pause += static_cast<std::size_t>(n);
      if (whole == std::string::npos) {
        const auto end = buffer.find("\r\n\r\n");
        std::string head = buffer.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto length = head.find("content-length: ");
        if (end != std::string::npos && length != std::string::npos) {
          whole = end + 4 + std::stoul(head.substr(length + 16));
        }
      }
      if (since_pause >= kPiece) {
        since_pause = 0;
        std::this_thread::sleep_for(kPause);
      }
    }
    if (whole == std::string::npos || buffer.size() < whole ||
        buffer.compare(0, 12, "HTTP/1.1 200") != 0 ||
        whole - buffer.find("\r\n\r\n") - 4 != kPage) {
      outcome.closed = true;
      outcome.what = "closed after " + std::to_string(buffer.size()) + " bytes of page " +
                     std::to_string(page + 1);
      break;
    }
    buffer.erase(0, whole);
    ++outcome.pages;
  }
  ::close(fd);
  return outcome;
}

// Beside 24 connections of four window-0 streams each, granted a byte per
// stream every 100 ms, honest readers over both protocols each read two
// pages whole and none of them is closed.
TEST(AnswerDrain, HonestReadersOutlastClientsThatDribbleTheirWindows) {
  const ServerLimits limits = drain_limits();
  testing::LiveServer live(page_router(), limits);
  DribblingCrowd crowd(live.port());
  // The dribblers have been answered (past the bound on answers, two
  // pages each) before the readers come.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (crowd.answers_begun() < 2 * kDribblers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(crowd.answers_begun(), 2u * kDribblers);

  constexpr int kReaders = 3, kPages = 2;
  std::vector<ReaderOutcome> outcomes(2 * kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { outcomes[i] = read_pages_over_http2(live.port(), kPages); });
    readers.emplace_back(
        [&, i] { outcomes[kReaders + i] = read_pages_over_http1(live.port(), kPages); });
  }
  for (auto& reader : readers) reader.join();
  for (int i = 0; i < 2 * kReaders; ++i) {
    SCOPED_TRACE(std::string(i < kReaders ? "HTTP/2" : "HTTP/1.1") + " reader " +
                 std::to_string(i % kReaders + 1));
    EXPECT_FALSE(outcomes[i].closed) << outcomes[i].what;
    EXPECT_EQ(outcomes[i].pages, kPages);
  }
  RecordProperty("dribblers_replaced", static_cast<int>(crowd.replaced()));
}

}  // namespace answer_drain_test
}  // namespace ormelk::api
