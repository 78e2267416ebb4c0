// HTTP/2 connections of the in-process server on 127.0.0.1: the same router
// answers as over HTTP/1.1, streams served side by side, the stream and
// header-list limits, resets, time-outs and the graceful shutdown, the key
// judged from a stream's HEADERS, the bounds on held bodies and answers, and
// the body rate.
#include <gtest/gtest.h>

#include "api/http/h2/preface.hpp"
#include "api/http/server.hpp"
#include "api/routes/build_router.hpp"
#include "api/routes/request_readers.hpp"
#include "config/file.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/http2_client.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using testing::Http2Client;
using testing::Http2Reply;

constexpr std::string_view kHeartbeat = "event: heartbeat\ndata: {\"type\":\"heartbeat\"";

bool has(const Http2Reply& reply, std::string_view text) {
  return reply.body.find(text) != std::string::npos;
}

class Http2Server : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, std::optional<std::string> api_key = std::nullopt) {
    config_path_ = dir_ / "config.toml";
    config::save_config(config_path_, config::default_config());
    AppState state{
        config_path_,
        api_key,
        app_events_,
        ai_events_,
        ormelk::testing::test_ai_queue(),
        store::SessionStore::ephemeral(std::make_shared<ephemeral::EphemeralStore>(100, 1000))};
    live_.emplace(std::make_shared<const Router>(
                      build_router(std::move(state), HostNames{"127.0.0.1", "testhost"})),
                  limits);
    port_ = live_->port();
  }

  testing::TempDir dir_;
  std::filesystem::path config_path_;
  AppEventChannel app_events_ =
      runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity);
  AiEventChannel ai_events_ =
      runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity);
  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

TEST_F(Http2Server, AnswersLikeHttp1) {
  start();
  struct Case {
    std::string method, path;
    Http2Client::Fields fields;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", {}, std::nullopt},
      {"HEAD", "/health", {}, std::nullopt},
      {"GET", "/api/nothing", {}, std::nullopt},
      {"DELETE", "/api/config", {}, std::nullopt},
      {"GET", "/api/config/watch", {{"origin", "http://localhost:5173"}}, std::nullopt},
      {"OPTIONS", "/api/config", {{"origin", "http://localhost:5173"}}, std::nullopt},
      {"GET", "/health", {{":authority", "attacker.example"}}, std::nullopt},
      {"DELETE", "/api/config/watch/-1", {}, std::nullopt},
      {"POST", "/api/config/watch", {}, R"({"path":"/x"})"},
      {"POST", "/api/config/watch", {{"content-type", "application/json"}}, R"({"path":"/a"})"},
      {"POST", "/api/config/watch", {{"content-type", "application/json"}}, R"({"path":"/a"})"},
      {"PUT", "/api/config/ai", {{"content-type", "application/json"}}, "{"},
  };
  Http2Client client(port_);
  ASSERT_TRUE(client.connected());
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : c.fields) {
      lines.push_back((name == ":authority" ? "host" : name) + ": " + value);
    }
    auto h1 = testing::http_request(port_, c.method, c.path, lines, c.body.value_or(""));
    // The second POST of the same path answers 409 on both protocols once
    // each has added it; undo HTTP/1.1's addition first.
    if (c.method == "POST" && h1.status == 201) {
      ASSERT_EQ(testing::http_request(port_, "DELETE", "/api/config/watch/0").status, 204u);
    }
    Http2Reply h2 = client.request(c.method, c.path, c.fields, c.body);
    SCOPED_TRACE(c.method + " " + c.path);
    ASSERT_NE(h1.status, 0u);
    EXPECT_TRUE(h2.closed);
    EXPECT_EQ(h2.reset_code, 0u);
    EXPECT_EQ(h2.status, h1.status);
    EXPECT_EQ(h2.body, h1.body);
    for (const char* name : {"content-type", "content-length", "allow", "vary",
                             "access-control-allow-origin", "access-control-allow-methods"}) {
      EXPECT_EQ(h2.header(name), h1.header(name)) << name;
    }
  }
}

TEST_F(Http2Server, ApiKeyAndBodyLimitAsOnHttp1) {
  start({}, std::string("k3y"));
  Http2Client client(port_);
  const Http2Client::Fields keyed = {{"authorization", "Bearer k3y"},
                                     {"content-type", "application/json"}};
  Http2Reply missing = client.request("GET", "/api/config");
  EXPECT_EQ(missing.status, 401u);
  EXPECT_EQ(missing.body, R"({"error":"API key required. Set Authorization: Bearer <api_key>"})");
  EXPECT_EQ(client.request("GET", "/api/config", {{"authorization", "Bearer k3y"}}).status, 200u);
  // With a key any Host is served.
  EXPECT_EQ(client.request("GET", "/health", {{":authority", "far.example"}}).status, 200u);

  const std::string exact = "{}" + std::string(kMaxBodyBytes - 2, ' ');
  EXPECT_EQ(client.request("PUT", "/api/config/ai", keyed, exact).status, 200u);
  Http2Reply over = client.request("PUT", "/api/config/ai", keyed, exact + " ");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // A declared length over the limit is refused the same way; the connection
  // goes on serving.
  Http2Client::Fields declared = keyed;
  declared.emplace_back("content-length", std::to_string(kMaxBodyBytes + 1));
  EXPECT_EQ(client.request("PUT", "/api/config/ai", declared, exact + " ").status, 413u);
  EXPECT_EQ(client.request("GET", "/health").status, 200u);
}

// A request the key check refuses is answered from its HEADERS: its body is
// dropped, and the stream reset once more than twice a body's limit has come.
TEST_F(Http2Server, WrongKeyIsRefusedBeforeTheBody) {
  start({}, std::string("k3y"));
  Http2Client client(port_);
  struct Case {
    Http2Client::Fields fields;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {{}, "API key required. Set Authorization: Bearer <api_key>"},
      {{{"authorization", "Basic k3y"}},
       "Invalid Authorization header format. Expected: Bearer <api_key>"},
      {{{"authorization", "Bearer k3"}}, "Invalid API key"},
  };
  constexpr std::size_t kDrained = 2 * kMaxBodyBytes + 65535 + 16384;
  const std::string body(3 * kMaxBodyBytes, ' ');
  for (const auto& c : cases) {
    Http2Client::Fields fields = c.fields;
    fields.emplace_back("content-type", "application/json");
    std::int32_t id = client.open("POST", "/api/config/watch", fields);
    client.write(id, body, true);
    const Http2Reply& reply = client.finish(id);
    SCOPED_TRACE(std::string(c.error));
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, "{\"error\":\"" + std::string(c.error) + "\"}");
    EXPECT_EQ(reply.reset_code, 0u);
    EXPECT_LE(client.uploaded(id), kDrained);
  }

  // Streams of bodies held one byte short: each is refused and reset.
  const std::string held(3 * kMaxBodyBytes - 1, ' ');
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(client.open("POST", "/api/config/watch", {{"authorization", "Bearer nope"}}));
    client.write(ids.back(), held);
  }
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.reply(id).closed; });
  }));
  std::size_t sent = 0;
  for (auto id : ids) {
    EXPECT_EQ(client.reply(id).status, 401u);
    sent += client.uploaded(id);
  }
  EXPECT_LE(sent, ids.size() * kDrained);
  EXPECT_EQ(client.request("GET", "/api/config", {{"authorization", "Bearer k3y"}}).status, 200u);
}

// The body rate over HTTP/2: a slow but steady upload is served, a
// trickling one is answered 408 and reset; the connection goes on.
TEST_F(Http2Server, TricklingBodyIsAnswered408) {
  ServerLimits limits;
  limits.body_rate.grace = std::chrono::milliseconds(500);
  limits.body_rate.min_bytes_per_second = 1024;
  start(limits);
  Http2Client client(port_);
  const Http2Client::Fields json = {{"content-type", "application/json"}};
  std::int32_t steady = client.open("PUT", "/api/config/ai", json);
  std::int32_t trickle = client.open("PUT", "/api/config/ai", json);
  client.write(steady, "{}");
  client.write(trickle, "{}");
  // 2 KB every 25 ms for the steady one, a byte every 25 ms for the other.
  for (int i = 0; i < 40 && !client.reply(trickle).closed; ++i) {
    client.write(steady, std::string(2048, ' '));
    client.write(trickle, " ");
    client.run_until([&] { return client.reply(trickle).closed; }, std::chrono::milliseconds(25));
  }
  client.write(steady, " ", true);
  EXPECT_EQ(client.finish(steady).status, 200u);
  const Http2Reply& slow = client.finish(trickle);
  EXPECT_EQ(slow.status, 408u);
  EXPECT_EQ(slow.reset_code, 0u);
  EXPECT_EQ(client.request("GET", "/health").status, 200u);
}

// Answers made whole that a window-0 client does not take: no further
// handler of that connection starts while it holds more than its bound;
// and once another connection's handler takes the server past its bound,
// the connection whose client has taken nothing for longest is closed.
TEST_F(Http2Server, AnswersHeldForAWindowZeroClientAreBounded) {
  ServerLimits limits;
  limits.http2_holds.answer_bytes_per_connection = 1;  // one answer at a time
  limits.held_answer_bytes = 64 * 1024 + 1;
  start(limits);
  auto stalled = std::make_unique<Http2Client>(port_, 0);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(stalled->submit("GET", "/health"));
  auto answered = [&] {
    return std::count_if(ids.begin(), ids.end(),
                         [&](auto id) { return stalled->reply(id).status != 0; });
  };
  // One answered, the other nine waiting with no handler running.
  HttpServer& server = live_->server();
  ASSERT_TRUE(stalled->run_until([&] {
    return answered() == 1 && server.http2_waiting_streams() == 9 &&
           server.http2_handlers_running() == 0;
  }));

  // Another connection's request is answered; the stalled client is told
  // to go.
  Http2Client other(port_);
  EXPECT_EQ(other.finish(other.submit("GET", "/health")).status, 200u);
  ASSERT_TRUE(stalled->run_until([&] { return stalled->goaway_received(); }));
  EXPECT_EQ(stalled->goaway_code(), 0u);
}

TEST_F(Http2Server, StreamsOfOneConnectionAreServedConcurrently) {
  start();
  Http2Client client(port_);
  std::int32_t events = client.submit("GET", "/api/events");
  ASSERT_TRUE(client.run_until([&] { return has(client.reply(events), kHeartbeat); }))
      << client.reply(events).body;
  EXPECT_EQ(client.reply(events).status, 200u);
  EXPECT_EQ(client.reply(events).header("content-type"), "text/event-stream");
  EXPECT_FALSE(client.reply(events).header("content-length"));

  // While the event stream stays open, another stream is answered in full.
  const Http2Reply& health = client.finish(client.submit("GET", "/health"));
  EXPECT_EQ(health.status, 200u);
  EXPECT_FALSE(client.reply(events).closed);

  ASSERT_TRUE(client.run_until([&] { return app_events_.receiver_count() == 1; }));
  app_events_.send(model::share_app_event(model::SessionParsed{"s-1", 7}));
  ASSERT_TRUE(client.run_until([&] {
    return has(client.reply(events),
               "event: session:parsed\ndata: {\"type\":\"session_parsed\","
               "\"session_id\":\"s-1\",\"message_count\":7}");
  })) << client.reply(events).body;

  // A reset stream drops its subscriptions; the connection stays usable.
  client.reset(events);
  ASSERT_TRUE(client.run_until([&] { return app_events_.receiver_count() == 0; }));
  EXPECT_EQ(client.request("GET", "/health").status, 200u);
}

TEST_F(Http2Server, StreamAndHeaderListLimits) {
  ServerLimits limits;
  limits.max_concurrent_streams = 2;
  limits.max_header_bytes = 1024;
  start(limits);
  Http2Client client(port_);
  std::int32_t a = client.submit("GET", "/api/events");
  std::int32_t b = client.submit("GET", "/api/events");
  ASSERT_TRUE(client.run_until(
      [&] { return has(client.reply(a), kHeartbeat) && has(client.reply(b), kHeartbeat); }));
  EXPECT_EQ(client.peer_max_concurrent_streams(), 2u);

  // A client that sends before reading the server's SETTINGS gets the
  // stream over the bound refused; the others go on.
  Http2Client eager(port_);
  std::int32_t e1 = eager.submit("GET", "/api/events");
  std::int32_t e2 = eager.submit("GET", "/api/events");
  std::int32_t e3 = eager.submit("GET", "/health");
  ASSERT_TRUE(eager.run_until([&] { return eager.reply(e3).closed; }));
  EXPECT_EQ(eager.reply(e3).reset_code, 7u);  // REFUSED_STREAM
  EXPECT_EQ(eager.reply(e3).status, 0u);
  EXPECT_FALSE(eager.reply(e1).closed);
  EXPECT_FALSE(eager.reply(e2).closed);

  // A header list over the bound answers 431 without reaching the router.
  client.reset(a);
  const Http2Reply& later =
      client.finish(client.submit("GET", "/health", {{"x-filler", std::string(2000, 'x')}}));
  EXPECT_EQ(later.status, 431u);
  EXPECT_TRUE(later.body.empty());
}

TEST_F(Http2Server, ShutdownSendsGoawayAndEndsEventStreams) {
  start();
  Http2Client client(port_);
  std::int32_t events = client.submit("GET", "/api/events");
  ASSERT_TRUE(client.run_until([&] { return has(client.reply(events), kHeartbeat); }));
  live_->server().shutdown();
  ASSERT_TRUE(client.run_until([&] { return client.goaway_received() && client.peer_closed(); }))
      << client.reply(events).body;
  EXPECT_EQ(client.goaway_code(), 0u);
  EXPECT_TRUE(client.reply(events).closed);
  EXPECT_EQ(client.reply(events).reset_code, 0u);
  live_->stop();
}

TEST_F(Http2Server, IdleConnectionIsClosedWithGoaway) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(200);
  start(limits);
  Http2Client client(port_);
  EXPECT_EQ(client.request("GET", "/health").status, 200u);
  EXPECT_FALSE(client.run_until([] { return false; }, std::chrono::seconds(20)));
  EXPECT_TRUE(client.peer_closed());
  EXPECT_TRUE(client.goaway_received());
}

// At the connection limit the room is made by an idle HTTP/1.1 connection,
// never by an HTTP/2 connection whose event stream is open.
TEST_F(Http2Server, ConnectionWithAStreamInFlightIsNotClosedToMakeRoom) {
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  Http2Client streaming(port_);
  auto events = streaming.submit("GET", "/api/events");
  ASSERT_TRUE(streaming.run_until([&] { return has(streaming.reply(events), kHeartbeat); }));
  testing::HttpConnection idle(port_);
  ASSERT_TRUE(streaming.run_until([&] { return live_->server().open_connections() == 2; }));

  EXPECT_EQ(testing::http_request(port_, "GET", "/health").status, 200u);
  EXPECT_TRUE(idle.read_to_close());
  app_events_.send(model::share_app_event(model::SessionParsed{"s-1", 7}));
  ASSERT_TRUE(streaming.run_until([&] { return has(streaming.reply(events), "s-1"); }));
  EXPECT_FALSE(streaming.reply(events).closed);
}

TEST_F(Http2Server, BrokenFramesEndTheConnection) {
  start();
  testing::HttpConnection raw(port_, std::chrono::seconds(10));
  // The preface, then a frame header announcing an unknown stream's DATA.
  raw.send(std::string(kHttp2Preface) + std::string("\x00\x00\x04\x00\x00\x00\x00\x00\x05", 9) +
           "abcd");
  EXPECT_TRUE(raw.read_to_close());
  // A byte that differs from the preface early makes it an HTTP/1.1 request.
  testing::HttpConnection h1(port_);
  h1.send("PRI / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(h1.read_to_close());
  EXPECT_EQ(h1.received().rfind("HTTP/1.1 404", 0), 0u) << h1.received();
}

}  // namespace
}  // namespace ormelk::api
