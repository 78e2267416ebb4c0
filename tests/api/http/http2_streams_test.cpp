// What the streams of HTTP/2 clients may set going in the in-process server
// on 127.0.0.1, with routes of the test's own that it can hold and release:
// handlers run a connection's share at a time and in turn with other
// connections; the work of reset streams and of connections that left
// keeps its slot until it ends, while what waited is dropped at once;
// answers made whole are counted as soon as they are made; and the faults
// of the wire and the time limits end a connection with a GOAWAY.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

#include "api/http/body_stream.hpp"
#include "api/http/h2/preface.hpp"
#include "api/http/server.hpp"
#include "support/http2_client.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using testing::Http2Client;

// What the /slow handlers did, by the name in their query.
struct Handled {
  std::mutex mutex;
  std::vector<std::string> started;
  std::size_t saw_gone = 0;
  std::size_t ended = 0;
  std::size_t permits = 0;  // handlers allowed to end

  std::size_t count_started() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  std::size_t count_gone() {
    std::lock_guard lock(mutex);
    return saw_gone;
  }
  std::size_t count_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
  void allow(std::size_t n) {
    std::lock_guard lock(mutex);
    permits += n;
  }
};

class Source : public BodySource {
 public:
  explicit Source(std::size_t size) : left_(size), size_(size) {}
  std::uint64_t size() const override { return size_; }
  asio::awaitable<std::optional<std::string>> next() override {
    const std::size_t n = std::min<std::size_t>(left_, 16 * 1024);
    left_ -= n;
    co_return std::string(n, 's');
  }

 private:
  std::size_t left_;
  std::size_t size_;
};

constexpr std::size_t kBig = 1024 * 1024;

std::shared_ptr<const Router> test_router(std::shared_ptr<Handled> handled,
                                          std::optional<std::string> key) {
  auto router = std::make_shared<Router>(key, HostNames{"127.0.0.1", "testhost"});
  // Runs until it is allowed to end, as work that cannot be interrupted;
  // notes when it sees its client gone.
  router->open("GET", "/slow",
               [handled](HttpRequest request, PathParams) -> asio::awaitable<HttpResponse> {
                 {
                   std::lock_guard lock(handled->mutex);
                   handled->started.emplace_back(request.query());
                 }
                 bool gone = false;
                 asio::steady_timer tick(co_await asio::this_coro::executor);
                 for (;;) {
                   {
                     std::lock_guard lock(handled->mutex);
                     if (!gone && request.client_gone && request.client_gone->stopped()) {
                       gone = true;
                       ++handled->saw_gone;
                     }
                     if (handled->permits > 0) {
                       --handled->permits;
                       ++handled->ended;
                       break;
                     }
                   }
                   tick.expires_after(std::chrono::milliseconds(2));
                   co_await tick.async_wait(asio::use_awaitable);
                 }
                 if (request.query() == "big") co_return text_response(200, std::string(kBig, 'b'));
                 if (request.query() == "source") {
                   HttpResponse response;
                   response.source = std::make_shared<Source>(kBig);
                   co_return response;
                 }
                 co_return text_response(200, "slow");
               });
  router->open("GET", "/big", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    co_return text_response(200, std::string(kBig, 'b'));
  });
  router->open("GET", "/source", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    HttpResponse response;
    response.source = std::make_shared<Source>(kBig);
    co_return response;
  });
  router->open("PUT", "/echo",
               [](HttpRequest request, PathParams) -> asio::awaitable<HttpResponse> {
                 co_return text_response(200, std::string(request.header("host").value_or("")));
               });
  router->open("GET", "/ping", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    co_return text_response(200, "pong");
  });
  router->api("GET", "/thing", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    co_return text_response(200, "thing");
  });
  return router;
}

class Http2Streams : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, std::optional<std::string> key = std::nullopt) {
    live_.emplace(test_router(handled_, std::move(key)), limits);
    port_ = live_->port();
  }
  HttpServer& server() { return live_->server(); }

  std::shared_ptr<Handled> handled_ = std::make_shared<Handled>();
  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

// Streams reset at once, as a hostile client does: a connection runs its
// share of handlers at a time; the streams that waited leave with their
// bodies, those running see their client gone and keep their slots until
// their work has ended; the connection goes on.
TEST_F(Http2Streams, ResetStreamsLeaveAtOnceAndTheirRunningWorkKeepsItsSlot) {
  ServerLimits limits;
  limits.http2_holds.handlers_per_connection = 4;
  start(limits);
  Http2Client client(port_);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(client.submit("GET", "/slow?r"));
  ASSERT_TRUE(client.run_until(
      [&] { return handled_->count_started() == 4 && server().http2_waiting_streams() == 8; }));
  for (auto id : ids) client.reset(id);
  ASSERT_TRUE(client.run_until(
      [&] { return handled_->count_gone() == 4 && server().http2_waiting_streams() == 0; }));
  EXPECT_EQ(server().http2_handlers_running(), 4u);

  handled_->allow(100);
  ASSERT_TRUE(client.run_until([&] { return server().http2_handlers_running() == 0; }));
  EXPECT_EQ(client.request("GET", "/ping").status, 200u);
  EXPECT_EQ(handled_->count_started(), 4u);
  EXPECT_EQ(handled_->count_ended(), 4u);
}

// The server's handler slots: a connection that wants many gets them in
// turn with one that wants one; the work of a connection that left keeps
// its slots until it ends, and what it had waiting never starts.
TEST_F(Http2Streams, ConnectionsTakeTurnsAndWorkOfAGoneClientStaysBounded) {
  ServerLimits limits;
  limits.http2_holds.handlers = 2;
  start(limits);
  auto greedy = std::make_unique<Http2Client>(port_);
  for (int i = 0; i < 6; ++i) greedy->submit("GET", "/slow?greedy");
  ASSERT_TRUE(greedy->run_until([&] {
    return handled_->count_started() == 2 && server().http2_waiting_streams() == 4 &&
           server().http2_connections_in_line() == 1;
  }));
  // A stream counts as waiting as soon as it is received; its connection
  // gets in line for a slot only when its own loop next runs.
  Http2Client modest(port_);
  std::int32_t id = modest.submit("GET", "/slow?modest");
  ASSERT_TRUE(modest.run_until([&] {
    return server().http2_waiting_streams() == 5 && server().http2_connections_in_line() == 2;
  }));

  // The greedy connection waited first and gets the first slot given back;
  // the modest one the next.
  handled_->allow(1);
  ASSERT_TRUE(greedy->run_until([&] { return handled_->count_started() == 3; }));
  handled_->allow(1);
  ASSERT_TRUE(greedy->run_until([&] { return handled_->count_started() == 4; }));
  {
    std::lock_guard lock(handled_->mutex);
    EXPECT_EQ(handled_->started[2], "greedy");
    EXPECT_EQ(handled_->started[3], "modest");
  }

  // The greedy client leaves: its waiting streams are dropped, its running
  // handler sees it gone and still holds its slot.
  greedy.reset();
  ASSERT_TRUE(modest.run_until(
      [&] { return handled_->count_gone() == 1 && server().http2_waiting_streams() == 0; }));
  EXPECT_EQ(server().http2_handlers_running(), 2u);
  handled_->allow(100);
  EXPECT_EQ(modest.finish(id).status, 200u);
  ASSERT_TRUE(modest.run_until([&] { return server().http2_handlers_running() == 0; }));
  EXPECT_EQ(handled_->count_started(), 4u);
}

// Answers made whole that a window-0 client does not take count from the
// moment they are made: past the connection's bound no further handler of
// it starts; answers made as they are sent take turns within its share.
TEST_F(Http2Streams, AnswersCountAsSoonAsTheyAreMade) {
  struct Case {
    const char* path;
    std::size_t handlers_per_connection;
    std::size_t running;  // streams that get their answer going
  };
  const Case cases[] = {
      {"/big", 8, 1},     // one 1 MiB answer is past the bound of 1 byte
      {"/source", 3, 3},  // made as sent: each holds a piece, three at a time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ServerLimits limits;
    limits.http2_holds.answer_bytes_per_connection = 1;
    limits.http2_holds.handlers_per_connection = c.handlers_per_connection;
    live_.reset();
    start(limits);
    Http2Client stalled(port_, 0);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(stalled.submit("GET", c.path));
    const std::size_t waiting = ids.size() - c.running;
    auto answered = [&] {
      return static_cast<std::size_t>(std::count_if(
          ids.begin(), ids.end(), [&](auto id) { return stalled.reply(id).status != 0; }));
    };
    // The rest still wait once those are answered and no handler runs.
    EXPECT_TRUE(stalled.run_until([&] {
      return answered() == c.running && server().http2_waiting_streams() == waiting &&
             server().http2_handlers_running() == 0;
    })) << answered()
        << " answered, " << server().http2_waiting_streams() << " waiting";
  }
}

// A HEAD refused before its handler ends its stream with its HEADERS.
TEST_F(Http2Streams, RefusedHeadEndsWithItsHeaders) {
  struct Case {
    std::optional<std::string> key;
    Http2Client::Fields fields;
    unsigned status;
  };
  const Case cases[] = {
      {std::string("k3y"), {}, 401u},                          // no key
      {std::nullopt, {{":authority", "evil.example"}}, 403u},  // Host check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    live_.reset();
    start({}, c.key);
    Http2Client client(port_);
    const auto& reply = client.finish(client.submit("HEAD", "/api/thing", c.fields));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.reset_code, 0u);
    EXPECT_TRUE(reply.body.empty());
  }
}

// Trailers reach neither the handler nor the fields the checks read.
TEST_F(Http2Streams, TrailersChangeNoField) {
  start();
  Http2Client client(port_);
  std::int32_t id = client.open("PUT", "/echo");
  client.end_with_trailers(id, "body", {{"host", "evil.example"}});
  const auto& reply = client.finish(id);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "127.0.0.1");
}

// Past the server's bound on waiting streams a new one is refused, once.
TEST_F(Http2Streams, StreamsPastTheWaitingBoundAreRefused) {
  ServerLimits limits;
  limits.http2_holds.handlers = 1;
  limits.http2_holds.waiting_streams = 2;
  start(limits);
  Http2Client client(port_);
  std::int32_t running = client.submit("GET", "/slow?x");
  ASSERT_TRUE(client.run_until([&] { return handled_->count_started() == 1; }));
  std::int32_t a = client.submit("GET", "/ping");
  std::int32_t b = client.submit("GET", "/ping");
  std::int32_t refused = client.submit("GET", "/ping");
  ASSERT_TRUE(client.run_until([&] { return client.reply(refused).closed; }));
  EXPECT_EQ(client.reply(refused).reset_code, 7u);  // REFUSED_STREAM
  EXPECT_FALSE(client.reply(a).closed);
  handled_->allow(1);
  EXPECT_EQ(client.finish(running).status, 200u);
  EXPECT_EQ(client.finish(a).status, 200u);
  EXPECT_EQ(client.finish(b).status, 200u);
  EXPECT_FALSE(client.peer_closed());
}

// The frames of one connection, as the server sent them.
struct Frame {
  std::uint8_t type;
  std::uint32_t stream;
  std::string payload;
};

std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (bytes.size() < 9 + length) break;
    frames.push_back({byte(3),
                      static_cast<std::uint32_t>((byte(5) & 0x7f) << 24 | byte(6) << 16 |
                                                 byte(7) << 8 | byte(8)),
                      std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

std::optional<std::uint32_t> goaway_code(const std::string& received) {
  for (const auto& frame : frames_of(received)) {
    if (frame.type != 7 || frame.payload.size() < 8) continue;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frame.payload[i]); };
    return static_cast<std::uint32_t>(byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7));
  }
  return std::nullopt;
}

using ormelk::testing::raw_frame;

// GET /ping as a header block: indexed :method GET and :scheme http, the
// path and authority as literals without indexing.
const std::string kPingBlock = std::string("\x82\x86\x04\x05/ping\x01\x09") + "127.0.0.1";
constexpr std::uint8_t kHeaders = 1, kContinuation = 9, kEndStream = 1, kEndHeaders = 4;

// Connection faults, the library's own and this server's, and its time
// limits: each ends the connection with a GOAWAY that names it.
TEST_F(Http2Streams, FaultsAndTimeLimitsEndTheConnectionWithAGoaway) {
  std::string continuations;
  for (int i = 0; i < 64; ++i) continuations += raw_frame(kContinuation, 0, 1, "");
  struct Case {
    const char* what;
    std::string frames;
    std::uint32_t code;
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    std::uint32_t window = 65535;
  };
  const Case cases[] = {
      {"a stream id below one used",
       raw_frame(kHeaders, kEndStream | kEndHeaders, 5, kPingBlock) +
           raw_frame(kHeaders, kEndStream | kEndHeaders, 3, kPingBlock),
       1},  // PROTOCOL_ERROR
      {"a flood of CONTINUATION frames", raw_frame(kHeaders, kEndStream, 1, "\x82") + continuations,
       11},  // ENHANCE_YOUR_CALM
      {"an unfinished header block", raw_frame(kHeaders, kEndStream, 1, "\x82"), 0,
       std::chrono::milliseconds(200)},
      // SETTINGS_INITIAL_WINDOW_SIZE 0, then a 1 MiB answer nobody takes.
      {"an answer nobody takes",
       raw_frame(4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)) +
           raw_frame(kHeaders, kEndStream | kEndHeaders, 1,
                     std::string("\x82\x86\x04\x04/big\x01\x09") + "127.0.0.1"),
       0, std::chrono::seconds(10), std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits limits;
    limits.request_timeout = c.request_timeout;
    limits.write_timeout = c.write_timeout;
    limits.idle_timeout = std::chrono::hours(1);
    live_.reset();
    start(limits);
    // Longer than the idle limit would take at its own 30 s re-arming.
    testing::HttpConnection raw(port_, std::chrono::seconds(20));
    raw.send(std::string(kHttp2Preface) + raw_frame(4, 0, 0, "") + c.frames);
    EXPECT_TRUE(raw.read_to_close());
    EXPECT_EQ(goaway_code(raw.received()), c.code);
  }
}

// A client that ends its side of the connection (shutdown SHUT_WR) while
// its answers are made still reads: it gets them whole, and the connection
// ends when nothing more is owed, with a GOAWAY. One that has gone entirely
// has the connection end while its handler still runs.
TEST_F(Http2Streams, HalfClosedClientGetsWhatItIsOwed) {
  struct Case {
    const char* query;
    std::size_t size;
  };
  const Case cases[] = {
      {"big", kBig},     // a fixed answer
      {"source", kBig},  // an answer made as it is sent
      {"small", 4},
  };
  constexpr std::int32_t kWindow = 16 * 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    live_.reset();
    handled_ = std::make_shared<Handled>();
    start();
    Http2Client client(port_, kWindow);
    client.open_connection_window(kWindow);
    std::int32_t id = client.submit("GET", std::string("/slow?") + c.query);
    ASSERT_TRUE(client.run_until([&] { return handled_->count_started() == 1; }));
    client.half_close();
    // The server has seen the client's end before the answer is made.
    ASSERT_TRUE(client.run_until([&] { return client.goaway_received(); }));
    EXPECT_EQ(client.goaway_code(), 0u);
    handled_->allow(1);
    const auto& reply = client.finish(id);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body.size(), c.size);
    EXPECT_EQ(reply.reset_code, 0u);
    EXPECT_TRUE(client.run_until([&] { return client.peer_closed(); }));
  }

  // Gone entirely: the run ends without waiting for the handler.
  live_.reset();
  handled_ = std::make_shared<Handled>();
  start();
  {
    Http2Client client(port_);
    client.submit("GET", "/slow?gone");
    ASSERT_TRUE(client.run_until([&] { return handled_->count_started() == 1; }));
    client.half_close();
  }
  Http2Client watcher(port_);
  EXPECT_TRUE(watcher.run_until([&] { return handled_->count_gone() == 1; }));
  handled_->allow(1);
  EXPECT_EQ(watcher.request("GET", "/ping").status, 200u);
}

// Streams the server refused, past its stream limit or past its bound on
// waiting streams, more of them than it remembers: what their clients had
// in flight (a body, its empty trailers) is ignored and the connection goes
// on.
TEST_F(Http2Streams, FramesOnRefusedStreamsAreIgnored) {
  struct Case {
    const char* what;
    std::uint32_t max_concurrent_streams;
    std::size_t waiting_streams;
  };
  const Case cases[] = {
      {"past the stream limit", 1, 1000},
      {"past the waiting bound", 1000, 1},
  };
  constexpr std::uint8_t kData = 0, kRstStream = 3;
  constexpr std::uint32_t kRefused = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits limits;
    limits.max_concurrent_streams = c.max_concurrent_streams;
    limits.http2_holds.waiting_streams = c.waiting_streams;
    live_.reset();
    start(limits);
    testing::HttpConnection raw(port_);
    // Stream 1 stays open, its request unfinished; the next ones are refused.
    std::string frames = std::string(kHttp2Preface) + raw_frame(4, 0, 0, "") +
                         raw_frame(kHeaders, kEndHeaders, 1, kPingBlock);
    for (std::uint32_t i = 0; i < kRefused; ++i) {
      frames += raw_frame(kHeaders, kEndStream | kEndHeaders, 3 + 2 * i, kPingBlock);
    }
    raw.send(frames);
    auto resets = [](const std::string& received) {
      const auto all = frames_of(received);
      return static_cast<std::uint32_t>(std::count_if(
          all.begin(), all.end(), [](const Frame& f) { return f.type == kRstStream; }));
    };
    ASSERT_TRUE(
        raw.read_until([&](const std::string& received) { return resets(received) == kRefused; }));
    auto answered = [&](std::uint32_t id) {
      return raw.read_until([id](const std::string& received) {
        const auto all = frames_of(received);
        return std::any_of(all.begin(), all.end(), [id](const Frame& f) {
          return f.type == kData && f.stream == id && f.payload == "pong";
        });
      });
    };
    // Stream 1 ends and is answered, and a later one opens: the refused
    // ids lie below streams the client has used.
    const std::uint32_t later = 3 + 2 * kRefused;
    raw.send(raw_frame(kData, kEndStream, 1, ""));
    ASSERT_TRUE(answered(1));
    raw.send(raw_frame(kHeaders, kEndStream | kEndHeaders, later, kPingBlock));
    ASSERT_TRUE(answered(later));
    // The first refused stream, the longest ago, gets a body and empty
    // trailers; the connection goes on.
    raw.send(raw_frame(kData, 0, 3, "body") + raw_frame(kHeaders, kEndStream | kEndHeaders, 3, "") +
             raw_frame(kHeaders, kEndStream | kEndHeaders, later + 2, kPingBlock));
    EXPECT_TRUE(answered(later + 2));
    EXPECT_EQ(goaway_code(raw.received()), std::nullopt);
  }
}

// A connection closed to make room is told so with a GOAWAY: an idle one,
// and one whose waiting streams were all reset (they left the queue with
// their bodies, so it is busy no more) while an answer it does not take
// holds its front.
TEST_F(Http2Streams, ConnectionClosedToMakeRoomGetsAGoaway) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> window;
    std::function<void(Http2Client&)> before;
  };
  const Case cases[] = {
      {"idle", std::nullopt,
       [](Http2Client& client) { EXPECT_EQ(client.request("GET", "/ping").status, 200u); }},
      {"its waiting streams reset", 0,
       [this](Http2Client& client) {
         std::int32_t front = client.submit("GET", "/big");
         ASSERT_TRUE(client.run_until([&] { return client.reply(front).status != 0; }));
         std::vector<std::int32_t> ids;
         for (int i = 0; i < 5; ++i) {
           ids.push_back(client.submit("PUT", "/echo", {}, std::string(256 * 1024, 'x')));
         }
         ASSERT_TRUE(client.run_until([&] {
           return server().http2_waiting_streams() == ids.size() &&
                  std::all_of(ids.begin(), ids.end(),
                              [&](auto id) { return !client.held_back(id); });
         }));
         for (auto id : ids) client.reset(id);
         ASSERT_TRUE(client.run_until([&] { return server().http2_waiting_streams() == 0; }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits limits;
    limits.max_connections = 1;
    limits.http2_holds.answer_bytes_per_connection = 1;
    live_.reset();
    start(limits);
    Http2Client client(port_, c.window);
    c.before(client);
    EXPECT_EQ(testing::http_request(port_, "GET", "/ping").status, 200u);
    ASSERT_TRUE(client.run_until([&] { return client.goaway_received() && client.peer_closed(); }));
    EXPECT_EQ(client.goaway_code(), 0u);
  }
}

}  // namespace
}  // namespace ormelk::api
