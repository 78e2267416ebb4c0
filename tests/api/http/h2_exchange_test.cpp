// What an HTTP/2 connection of the in-process server on 127.0.0.1 promises
// about the work its streams set going: uploads given room always complete,
// oldest first, within the bounds on held bodies; an answer that fails ends its
// stream and leaves nothing counted; handlers that end at once do not
// re-enter the protocol library; and the details of the wire it shares with
// HTTP/1.1 (Host, the absolute form, the header bound) and those of its own
// (the stream states, the flow-control windows).
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "api/http/body_stream.hpp"
#include "api/http/h2/preface.hpp"
#include "api/http/server.hpp"
#include "support/http2_client.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"

namespace ormelk::api {
namespace h2_exchange_test {

namespace asio = boost::asio;
using testing::Http2Client;

// A streamed answer that fails after its first piece.
class FailingStream : public BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (sent_) throw std::runtime_error("the stream broke");
    sent_ = true;
    co_return std::string("first");
  }
  void stop() override {}

 private:
  bool sent_ = false;
};

// An answer made as sent whose making fails.
class FailingSource : public BodySource {
 public:
  std::uint64_t size() const override { return 1024; }
  asio::awaitable<std::optional<std::string>> next() override {
    throw std::runtime_error("the source broke");
    co_return std::nullopt;
  }
};

std::size_t size_of(std::string_view text) {
  std::size_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

std::shared_ptr<const Router> exchange_router(std::optional<std::string> key,
                                              std::shared_ptr<std::atomic<bool>> held) {
  auto router = std::make_shared<Router>(key, HostNames{"127.0.0.1", "testhost"});
  // Answers the size of the body it got.
  router->open("POST", "/size",
               [](HttpRequest request, PathParams) -> asio::awaitable<HttpResponse> {
                 co_return text_response(200, std::to_string(request.body.size()));
               });
  // Answers a body of the size in its query.
  router->open("GET", "/sized",
               [](HttpRequest request, PathParams) -> asio::awaitable<HttpResponse> {
                 co_return text_response(200, std::string(size_of(request.query()), 'a'));
               });
  router->open("GET", "/failing-stream",
               [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
                 HttpResponse response;
                 response.stream = std::make_shared<FailingStream>();
                 co_return response;
               });
  router->open("GET", "/failing-source",
               [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
                 HttpResponse response;
                 response.source = std::make_shared<FailingSource>();
                 co_return response;
               });
  // Holds its handler while `held` is set.
  router->open("GET", "/held", [held](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (held->load()) {
      tick.expires_after(std::chrono::milliseconds(2));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return text_response(200, "held");
  });
  router->api("GET", "/thing",
              [](HttpRequest request, PathParams) -> asio::awaitable<HttpResponse> {
                co_return text_response(200, std::string(request.header("host").value_or("")));
              });
  return router;
}

class H2Exchange : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, std::optional<std::string> key = std::nullopt) {
    live_.reset();
    live_.emplace(exchange_router(std::move(key), held_), limits);
    port_ = live_->port();
  }
  HttpServer& server() { return live_->server(); }

  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

// Uploads sent side by side, flow control honoured, while their bodies
// together are more than the connection or the server may hold: each is
// given room for the whole of it in turn and every one is answered.
TEST_F(H2Exchange, ConcurrentUploadsAllComplete) {
  struct Case {
    const char* what;
    std::size_t connections;
    std::size_t uploads;  // per connection
    std::size_t bytes;
    std::size_t per_connection;
    std::size_t server;
  };
  const Case cases[] = {
      {"three on one connection", 1, 3, 700 * 1024, 1024 * 1024, 64 * 1024 * 1024},
      {"beyond the server's bound", 4, 3, 700 * 1024, 4 * 1024 * 1024, 3 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits limits;
    limits.http2_holds.body_bytes_per_connection = c.per_connection;
    limits.held_body_bytes = c.server;
    // Uploads wait for credit in turn here, whatever the time it takes.
    limits.drain_limit = std::chrono::hours(1);
    start(limits);
    std::vector<std::unique_ptr<Http2Client>> clients;
    std::vector<std::vector<std::int32_t>> ids(c.connections);
    for (std::size_t i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<Http2Client>(port_));
      for (std::size_t j = 0; j < c.uploads; ++j) {
        ids[i].push_back(clients[i]->submit("POST", "/size",
                                            {{"content-length", std::to_string(c.bytes)}},
                                            std::string(c.bytes, 'u')));
      }
    }
    const auto answered = [&](std::size_t i) {
      return std::all_of(ids[i].begin(), ids[i].end(),
                         [&](auto id) { return clients[i]->reply(id).closed; });
    };
    // Each client is served in turn for a short while until all are done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < deadline) {
      all = true;
      for (std::size_t i = 0; i < c.connections; ++i) {
        if (!clients[i]->run_until([&] { return answered(i); }, std::chrono::milliseconds(50))) {
          all = false;
        }
      }
    }
    ASSERT_TRUE(all) << server().held_body_bytes() << " body bytes held, "
                     << server().bodies_waiting_for_room() << " waiting for room, "
                     << std::count_if(clients.begin(), clients.end(),
                                      [](const auto& client) { return client->goaway_received(); })
                     << " told to go";
    for (std::size_t i = 0; i < c.connections; ++i) {
      for (auto id : ids[i]) {
        EXPECT_EQ(clients[i]->reply(id).status, 200u);
        EXPECT_EQ(clients[i]->reply(id).body, std::to_string(c.bytes));
      }
      EXPECT_FALSE(clients[i]->goaway_received());
    }
  }
}

// An answer whose making fails: its stream ends, and nothing of it stays
// counted, so the connection is ended at its idle limit.
TEST_F(H2Exchange, FailingAnswersLeaveNothingCounted) {
  struct Case {
    const char* path;
    bool reset;  // the stream is reset, its length having been announced
  };
  const Case cases[] = {{"/failing-stream", false}, {"/failing-source", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ServerLimits limits;
    limits.idle_timeout = std::chrono::milliseconds(300);
    limits.write_timeout = std::chrono::hours(1);
    start(limits);
    Http2Client client(port_);
    const auto& reply = client.finish(client.submit("GET", c.path), std::chrono::seconds(5));
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.reset_code != 0, c.reset);
    EXPECT_TRUE(
        client.run_until([&] { return client.goaway_received(); }, std::chrono::seconds(5)));
  }
}

// Many requests queued behind a handler that holds the server's only
// permit, then let go at once: each handler ends at once (404) and every
// one is answered, started one after another from the connection's own
// loop rather than from within each other.
TEST_F(H2Exchange, QueuedHandlersThatEndAtOnceAreAllAnswered) {
  ServerLimits limits;
  limits.http2_holds.handlers = 1;
  limits.http2_holds.handlers_per_connection = 1;
  limits.max_concurrent_streams = 4000;
  limits.http2_holds.waiting_streams = 8192;
  start(limits);
  held_->store(true);
  Http2Client client(port_);
  const std::int32_t front = client.submit("GET", "/held");
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(client.submit("GET", "/nothing"));
  ASSERT_TRUE(client.run_until([&] { return server().http2_waiting_streams() == ids.size(); }));
  held_->store(false);
  EXPECT_EQ(client.finish(front).status, 200u);
  ASSERT_TRUE(client.run_until(
      [&] {
        return std::all_of(ids.begin(), ids.end(),
                           [&](auto id) { return client.reply(id).closed; });
      },
      std::chrono::seconds(30)));
  for (auto id : ids) EXPECT_EQ(client.reply(id).status, 404u);
}

// A Host that is no host is a malformed request on both protocols, with a
// key configured or not.
TEST_F(H2Exchange, MalformedHostIsRefused) {
  const char* hosts[] = {"a b", "u@x", "", "[::1", "127.0.0.1:x", "127.0.0.1:99999"};
  for (auto key : {std::optional<std::string>(), std::optional<std::string>("k3y")}) {
    start({}, key);
    for (const char* host : hosts) {
      SCOPED_TRACE(std::string(host) + (key ? " with a key" : " without a key"));
      std::vector<std::string> lines{std::string("Host: ") + host};
      if (key) lines.emplace_back("Authorization: Bearer k3y");
      EXPECT_EQ(testing::http_request(port_, "GET", "/api/thing", lines).status, 400u);
      Http2Client client(port_);
      Http2Client::Fields fields{{":authority", host}};
      if (key) fields.emplace_back("authorization", "Bearer k3y");
      const auto reply = client.request("GET", "/api/thing", fields);
      // The library may judge the :authority malformed itself (a stream
      // error) before the server answers 400.
      EXPECT_TRUE(reply.status == 400u || (reply.status == 0 && reply.reset_code == 1u))
          << reply.status << " " << reply.reset_code;
    }
  }
}

// A target in absolute form is served, with the host it names as the Host.
TEST_F(H2Exchange, AbsoluteFormTargetIsServed) {
  start();
  struct Case {
    const char* target;
    std::vector<std::string> lines;
    unsigned status;
    const char* host;
  };
  const Case cases[] = {
      {"http://127.0.0.1/api/thing", {}, 200, "127.0.0.1"},
      {"http://127.0.0.1:9/api/thing?x=1", {"Host: evil"}, 200, "127.0.0.1:9"},
      {"HTTP://localhost/api/thing", {"Host: 127.0.0.1"}, 200, "localhost"},
      {"http://evil/api/thing", {"Host: 127.0.0.1"}, 403, nullptr},
      {"http://u@127.0.0.1/api/thing", {}, 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = testing::http_request(port_, "GET", c.target, c.lines);
    EXPECT_EQ(reply.status, c.status);
    if (c.host) {
      EXPECT_EQ(reply.body, c.host);
    }
  }
}

// Many small header fields, pipelined with a request after them, are over
// the header bound counted as name + value + 32 per field on both
// protocols, however the bytes arrive: 431 every time.
TEST_F(H2Exchange, HeaderBoundIsTheSameOnBothProtocols) {
  start();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::string head = "GET /api/thing HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 3000; ++i) head += "a: b\r\n";
    head += "\r\nGET /api/thing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    testing::HttpConnection raw(port_);
    raw.send(head);
    EXPECT_EQ(raw.read_reply().status, 431u);

    Http2Client client(port_);
    Http2Client::Fields fields;
    for (int i = 0; i < 3000; ++i) fields.emplace_back("a", "b");
    const std::int32_t many = client.submit("GET", "/api/thing", fields);
    const std::int32_t after = client.submit("GET", "/api/thing");
    EXPECT_EQ(client.finish(many).status, 431u);
    EXPECT_EQ(client.finish(after).status, 200u);
  }
}

// --- Frames by hand -----------------------------------------------------------

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

std::vector<Frame> frames_in(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (bytes.size() < 9 + length) break;
    frames.push_back({byte(3), byte(4),
                      static_cast<std::uint32_t>((byte(5) & 0x7f) << 24 | byte(6) << 16 |
                                                 byte(7) << 8 | byte(8)),
                      std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

std::uint32_t word_at(const std::string& bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  return static_cast<std::uint32_t>(byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
}

using ormelk::testing::raw_frame;

std::string word(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// GET /held and GET /ping as header blocks (indexed :method GET and :scheme
// http, the path and authority as literals without indexing).
const std::string kHeldBlock = std::string("\x82\x86\x04\x05/held\x01\x09") + "127.0.0.1";
const std::string kNothingBlock = std::string("\x82\x86\x04\x08/nothing\x01\x09") + "127.0.0.1";
constexpr std::uint8_t kHeadersType = 1, kRst = 3, kSettings = 4, kGoaway = 7;
constexpr std::uint8_t kEnd = 1, kEndHeaders = 4;

// How the server ended a stream or the connection: the frame and its code.
struct Ending {
  std::uint8_t type = 0;
  std::uint32_t code = 0;
};

// The first frame of `type` (RST_STREAM on stream 1, or GOAWAY) and its code.
std::optional<std::uint32_t> code_in(const std::string& received, std::uint8_t type) {
  for (const auto& frame : frames_in(received)) {
    if (type == kGoaway && frame.type == kGoaway && frame.payload.size() >= 8) {
      return word_at(frame.payload, 4);
    }
    if (type == kRst && frame.type == kRst && frame.stream == 1 && frame.payload.size() == 4) {
      return word_at(frame.payload, 0);
    }
  }
  return std::nullopt;
}

// HEADERS on a stream that has ended, and a SETTINGS whose initial window
// pushes an open stream's window past 2^31-1, each get the error that
// names them.
TEST_F(H2Exchange, StreamStatesAndWindowsGetTheirErrors) {
  struct Case {
    const char* what;
    std::string frames;  // after the preface and an empty SETTINGS
    Ending ending;
    std::string after_answer = {};  // sent once stream 1 is answered
  };
  const std::string settle = raw_frame(kSettings, 1, 0, "");  // the ACK of the server's SETTINGS
  const Case cases[] = {
      {"HEADERS on a stream that has ended",
       raw_frame(kHeadersType, kEnd | kEndHeaders, 1, kNothingBlock),
       {kGoaway, 5},  // STREAM_CLOSED
       raw_frame(kHeadersType, kEnd | kEndHeaders, 3, kNothingBlock) +
           raw_frame(kHeadersType, kEnd | kEndHeaders, 1, kNothingBlock)},
      {"HEADERS after the client's RST_STREAM",
       raw_frame(kHeadersType, kEndHeaders, 1, kHeldBlock) + raw_frame(kRst, 0, 1, word(8)) +
           raw_frame(kHeadersType, kEnd | kEndHeaders, 1, kHeldBlock),
       {kGoaway, 5}},
      {"an initial window past 2^31-1",
       raw_frame(kHeadersType, kEndHeaders, 1, kHeldBlock) +
           raw_frame(8, 0, 1, word(0x7fffffff - 65535)) +  // the stream's window at 2^31-1
           raw_frame(kSettings, 0, 0, std::string("\x00\x04", 2) + word(65536)),
       {kGoaway, 3}},  // FLOW_CONTROL_ERROR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    held_->store(true);
    start();
    testing::HttpConnection raw(port_, std::chrono::seconds(10));
    raw.send(std::string(kHttp2Preface) + raw_frame(kSettings, 0, 0, "") + settle + c.frames);
    if (!c.after_answer.empty()) {
      ASSERT_TRUE(raw.read_until([](const std::string& received) {
        const auto frames = frames_in(received);
        return std::any_of(frames.begin(), frames.end(), [](const Frame& frame) {
          return frame.stream == 1 && (frame.flags & kEnd) != 0;
        });
      }));
      raw.send(c.after_answer);
    }
    EXPECT_TRUE(raw.read_until(
        [&](const std::string& received) { return code_in(received, c.ending.type).has_value(); }));
    EXPECT_EQ(code_in(raw.received(), c.ending.type), c.ending.code);
    held_->store(false);
  }
}

}  // namespace h2_exchange_test
}  // namespace ormelk::api
