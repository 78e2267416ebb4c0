// The core routes. GET /health in database mode, through the router: the
// instance keys as the instance row holds them, and the plain body when the
// row cannot be read. GET /api/events: the route's subscriptions (nothing
// replayed, lag, a dropped HEAD body unsubscribes), and the stream over the
// wire to several clients, with its keep-alive and its end at shutdown.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <thread>

#include "api/routes/build_router.hpp"
#include "api/routes/core_routes.hpp"
#include "api/routes/event_frames.hpp"
#include "api/routes/served_router.hpp"
#include "db/database.hpp"
#include "db/instance.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/http_core_client.hpp"
#include "support/live_server.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using routes_test::app;
using routes_test::Client;
using routes_test::CoreMoreStream;
using routes_test::parse_reply;
using routes_test::Reply;
using routes_test::ServerTest;
using routes_test::take;

constexpr const char* kPlainDb = R"({"status":"ok","storage":"db","version":"0.3.0"})";

class CoreMoreHealth : public ::testing::Test {
 protected:
  CoreMoreHealth() : db_(db::open_database(dir_ / "dovra.db")) {}

  HttpResponse get_health(std::optional<std::string> api_key = std::nullopt) {
    Router router = build_router(
        AppState{dir_ / "config.toml", std::move(api_key),
                 runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                 runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
                 ormelk::testing::test_ai_queue(), store::SessionStore::db(db_)},
        HostNames{"127.0.0.1", "testhost"});
    HttpRequest request;
    request.method = "GET";
    request.target = "/health";
    request.headers = {{"Host", "127.0.0.1"}};
    return runtime_.block_on(router.handle(std::move(request)));
  }
  void on_writer(const std::function<void(SQLite::Database&)>& work) {
    auto guard = db_->writer->lock();
    work(guard.connection());
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  runtime::Runtime runtime_{2};
};

TEST_F(CoreMoreHealth, InstanceKeysFollowTheRow) {
  // No row yet (creating the identity failed at start, say).
  HttpResponse bare = get_health();
  EXPECT_EQ(bare.status, 200u);
  EXPECT_EQ(bare.body, kPlainDb);
  EXPECT_EQ(bare.header("content-type"), "application/json");

  std::string uuid;
  on_writer([&](SQLite::Database& c) { uuid = db::get_or_create_instance_uuid(c); });
  EXPECT_EQ(get_health().body, R"({"instance_uuid":")" + uuid +
                                   R"(","status":"ok","storage":"db","version":"0.3.0"})");

  on_writer([](SQLite::Database& c) { db::set_instance_name(c, "Büro \"2\""); });
  const std::string named = R"({"instance_name":"Büro \"2\"","instance_uuid":")" + uuid +
                            R"(","status":"ok","storage":"db","version":"0.3.0"})";
  EXPECT_EQ(get_health().body, named);
  // The key never guards the route.
  EXPECT_EQ(get_health(std::string("k")).body, named);
}

TEST_F(CoreMoreHealth, UnreadableColumnsOrTableLeaveTheKeysOut) {
  on_writer([](SQLite::Database& c) {
    db::get_or_create_instance_uuid(c);
    c.exec("UPDATE instance_metadata SET uuid = X'00FF', instance_name = CAST(X'FF' AS TEXT)");
  });
  EXPECT_EQ(get_health().body, kPlainDb);

  on_writer([](SQLite::Database& c) { c.exec("DROP TABLE instance_metadata"); });
  HttpResponse failed = get_health();
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.body, kPlainDb);
}

// The route on a router, as a connection runs it.
class CoreMoreEventsRoute : public CoreMoreStream {
 protected:
  CoreMoreEventsRoute()
      : router_(build_router(AppState{"/nonexistent/config.toml", std::nullopt, app_events_,
                                      ai_events_, ormelk::testing::test_ai_queue(),
                                      store::SessionStore::ephemeral(
                                          std::make_shared<ephemeral::EphemeralStore>(100, 1000))},
                             HostNames{"127.0.0.1", "testhost"})) {}

  static HttpRequest request(std::string method) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = "/api/events";
    r.headers = {{"Host", "127.0.0.1"}};
    return r;
  }
  // Waits (up to a minute) until the subscriptions of dropped streams are
  // gone.
  bool subscriptions_drop_to(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (app_events_.receiver_count() != count || ai_events_.receiver_count() != count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  AppEventChannel app_events_ =
      runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity);
  AiEventChannel ai_events_ =
      runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity);
  Router router_;
};

TEST_F(CoreMoreEventsRoute, OnlyRecordsSentAfterSubscribingArriveAndLagIsSilent) {
  app_events_.send(app(1000));  // before the client connects
  auto kinds = on_strand([](const Router* router,
                            AppEventChannel sender) -> asio::awaitable<std::vector<std::string>> {
    HttpResponse response = co_await router->handle(request("GET"));
    std::vector<std::string> out;
    if (!response.stream) co_return out;
    out = co_await take(response.stream, 1);
    // The feeders share this strand and have not run yet: the channel
    // itself overflows and keeps the newest records.
    for (std::uint64_t n = 0; n < 300; ++n) sender.send(app(n));
    for (auto& k : co_await take(response.stream, 256)) out.push_back(k);
    response.stream->stop();
    co_return out;
  }(&router_, app_events_));
  ASSERT_EQ(kinds.size(), 257u);
  EXPECT_EQ(kinds[0], "h");
  EXPECT_EQ(kinds[1], "a44");
  EXPECT_EQ(kinds.back(), "a299");
  EXPECT_TRUE(subscriptions_drop_to(0));
}

TEST_F(CoreMoreEventsRoute, HeadAnswersTheHeadersAndDropsTheSubscriptions) {
  for (int i = 0; i < 3; ++i) {
    HttpResponse response = on_strand(router_.handle(request("HEAD")));
    EXPECT_EQ(response.status, 200u);
    EXPECT_FALSE(response.stream);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.header("content-type"), "text/event-stream");
    EXPECT_EQ(response.header("cache-control"), "no-cache");
  }
  EXPECT_TRUE(subscriptions_drop_to(0)) << app_events_.receiver_count();
  // A GET body dropped without being stopped (the client went away) as well.
  on_strand([](const Router* router) -> asio::awaitable<void> {
    HttpResponse dropped = co_await router->handle(request("GET"));
  }(&router_));
  EXPECT_TRUE(subscriptions_drop_to(0)) << app_events_.receiver_count();
}

TEST_F(ServerTest, EventStreamSendsHeartbeatAndEventsToEveryClientUntilShutdown) {
  start();
  Client first(port_);
  Client second(port_);
  for (Client* c : {&first, &second}) {
    c->send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string start = c->read_until("event: heartbeat\n");
    EXPECT_NE(start.find("content-type: text/event-stream"), std::string::npos);
    EXPECT_NE(start.find("cache-control: no-cache"), std::string::npos);
  }
  // Both subscriptions exist once the heartbeat arrived.
  EXPECT_EQ(app_events_.receiver_count(), 2u);
  app_events_.send(model::share_app_event(model::SessionNew{"watch_x", "/f", "f"}));
  app_events_.send(model::share_app_event(model::SessionParsed{"s1", 3}));
  ai_events_.send(model::share_ai_event(model::TitleStart{"s1"}));
  const std::string parsed =
      "event: session:parsed\ndata: {\"type\":\"session_parsed\",\"session_id\":\"s1\","
      "\"message_count\":3}\n\n";
  for (Client* c : {&first, &second}) {
    // The two channels are merged in no fixed order: wait for both records.
    c->read_until("ai_title_start");
    std::string seen = c->read_until(parsed);
    EXPECT_NE(seen.find(parsed), std::string::npos);
    EXPECT_EQ(seen.find("session:new"), std::string::npos);
  }
  live_->stop();
  // The streams were ended: the chunked body is closed and the socket too.
  EXPECT_NE(first.read_all().find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(app_events_.receiver_count(), 0u);
}

// HTTP/1.0 knows no chunked framing: its event stream is the plain bytes,
// ended by closing the connection; HTTP/1.1 gets chunks and the last chunk.
TEST_F(ServerTest, EventStreamFramingFollowsTheRequestVersion) {
  start();
  struct Case {
    const char* version;
    bool chunked;
  };
  const Case cases[] = {{"HTTP/1.0", false}, {"HTTP/1.1", true}};
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto& client = clients.emplace_back(std::make_unique<Client>(port_));
    client->send(std::string("GET /api/events ") + c.version + "\r\nHost: localhost\r\n\r\n");
    Reply head = parse_reply(client->read_until("event: heartbeat\n"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.head.find("chunked") != std::string::npos, c.chunked) << head.head;
    EXPECT_EQ(head.head.find("Content-Length"), std::string::npos) << head.head;
    EXPECT_EQ(head.body.rfind("event: heartbeat\n", 0) == 0, !c.chunked) << head.body;
  }
  live_->stop();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].version);
    // read_all() returns once the server has closed the connection.
    const std::string all = clients[i]->read_all();
    EXPECT_EQ(all.find("\r\n0\r\n\r\n") != std::string::npos, cases[i].chunked) << all;
  }
}

// The stream over the wire with a short keep-alive interval: after that long
// without an event the comment arrives as a chunk of its own.
TEST(EventsRoute, KeepAliveChunkAfterQuiet) {
  AppState state{
      "/nonexistent/config.toml",
      std::nullopt,
      runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
      runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
      ormelk::testing::test_ai_queue(),
      store::SessionStore::ephemeral(std::make_shared<ephemeral::EphemeralStore>(100, 1000))};
  const auto shared_state = std::make_shared<const AppState>(state);
  auto router = std::make_shared<Router>(std::nullopt, HostNames{"127.0.0.1", "testhost"});
  router->api("GET", "/events",
              events_route(shared_state, EventStream::Timing{routes_test::kNever, 200ms}));
  testing::LiveServer live(std::move(router));
  testing::HttpConnection stream(live.port(), 10s);
  stream.send_request("GET", "/api/events");
  ASSERT_TRUE(stream.read_until("event: heartbeat\n")) << stream.received();
  EXPECT_TRUE(stream.read_until("\r\n: keep-alive\n\n\r\n")) << stream.received();
}

}  // namespace
}  // namespace ormelk::api
