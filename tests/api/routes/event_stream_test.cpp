// The event-stream body with short injected intervals (heartbeat at once,
// keep-alive after quiet, missed ticks in a burst, merge by turns, a bounded
// backlog, stop), and the route's subscriptions (nothing replayed, lag, a
// dropped HEAD body unsubscribes).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "api/routes/build_router.hpp"
#include "api/routes/core_routes.hpp"
#include "api/routes/event_stream.hpp"
#include "base/time.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kNever = std::chrono::hours(24);

// What one frame is: "h" heartbeat, "k" keep-alive, "a<n>" an application
// record (SessionParsed with message_count n), "x<n>" an AI record
// (MemoryComplete with count n).
std::string kind_of(const std::string& frame) {
  if (frame == kKeepAliveFrame) return "k";
  if (frame.starts_with("event: heartbeat\n")) return "h";
  auto number = [&](const char* key) {
    auto at = frame.find(key);
    return std::to_string(std::stoul(frame.substr(at + std::string(key).size())));
  };
  if (frame.starts_with("event: session:parsed\n")) return "a" + number("\"message_count\":");
  if (frame.starts_with("event: ai:memory:complete\n")) return "x" + number("\"count\":");
  return "?" + frame;
}

model::SharedAppEvent app(std::uint64_t n) {
  return model::share_app_event(model::SessionParsed{"s", n});
}
model::SharedAiEvent ai(std::uint64_t n) {
  return model::share_ai_event(model::MemoryComplete{"s", n});
}

class CoreMoreStream : public ::testing::Test {
 protected:
  // Runs `task` on the one strand every stream call of a test shares.
  template <class T>
  T on_strand(asio::awaitable<T> task) {
    return asio::co_spawn(strand_, std::move(task), asio::use_future).get();
  }

  runtime::Runtime runtime_{2};
  asio::strand<asio::any_io_executor> strand_ = asio::make_strand(runtime_.executor());
};

// Takes `n` frames from the stream, each as its kind.
asio::awaitable<std::vector<std::string>> take(std::shared_ptr<BodyStream> stream, int n) {
  std::vector<std::string> kinds;
  for (int i = 0; i < n; ++i) {
    auto frame = co_await stream->next();
    kinds.push_back(frame ? kind_of(*frame) : "end");
  }
  co_return kinds;
}

asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(CoreMoreStream, HeartbeatAtOnceThenKeepAliveAfterQuietAndAfterEachEvent) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{kNever, 20ms});
  auto first = on_strand(stream->next());
  ASSERT_TRUE(first);
  const std::string prefix = "event: heartbeat\ndata: {\"type\":\"heartbeat\",\"timestamp\":\"";
  ASSERT_EQ(first->rfind(prefix, 0), 0u) << *first;
  ASSERT_TRUE(first->ends_with("\"}\n\n")) << *first;
  const std::string stamp = first->substr(prefix.size(), first->size() - prefix.size() - 4);
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_TRUE(base::parse_rfc3339(stamp)) << stamp;

  EXPECT_EQ(on_strand(take(stream, 1)), std::vector<std::string>{"k"});
  asio::post(strand_, [stream] { stream->push_app(app(7)); });
  EXPECT_EQ(on_strand(take(stream, 3)), (std::vector<std::string>{"a7", "k", "k"}));
}

TEST_F(CoreMoreStream, MissedHeartbeatsFollowOneAnotherInTurnWithEvents) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{10ms, kNever});
  EXPECT_EQ(on_strand(take(stream, 1)), std::vector<std::string>{"h"});
  // Not read for many periods; the missed ticks are all still due, so they
  // take every other turn instead of being skipped.
  on_strand(pause(150ms));
  asio::post(strand_, [stream] {
    for (std::uint64_t n : {1, 2, 3}) stream->push_app(app(n));
  });
  EXPECT_EQ(on_strand(take(stream, 6)),
            (std::vector<std::string>{"h", "a1", "h", "a2", "h", "a3"}));
}

TEST_F(CoreMoreStream, ApplicationAndAiRecordsAlternate) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{kNever, kNever});
  auto kinds =
      on_strand([](std::shared_ptr<EventStream> s) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out = co_await take(s, 1);  // the first heartbeat
        for (std::uint64_t n : {1, 2, 3}) s->push_app(app(n));
        for (std::uint64_t n : {1, 2}) s->push_ai(ai(n));
        for (auto& k : co_await take(s, 5)) out.push_back(k);
        co_return out;
      }(stream));
  ASSERT_EQ(kinds.size(), 6u);
  EXPECT_EQ(kinds[0], "h");
  // While both sides hold records they come one from each side in turn.
  const std::vector<std::string> app_first{"a1", "x1", "a2", "x2", "a3"};
  const std::vector<std::string> ai_first{"x1", "a1", "x2", "a2", "a3"};
  const std::vector<std::string> rest(kinds.begin() + 1, kinds.end());
  EXPECT_TRUE(rest == app_first || rest == ai_first) << ::testing::PrintToString(rest);
}

TEST_F(CoreMoreStream, StalledReaderKeepsTheNewestCapacityPerSide) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{kNever, kNever});
  auto kinds =
      on_strand([](std::shared_ptr<EventStream> s) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out = co_await take(s, 1);
        for (std::uint64_t n = 0; n < 300; ++n) s->push_app(app(n));
        for (std::uint64_t n = 0; n < 5; ++n) s->push_ai(ai(n));
        for (auto& k : co_await take(s, 256 + 5)) out.push_back(k);
        co_return out;
      }(stream));
  std::vector<std::string> apps, ais;
  for (std::size_t i = 1; i < kinds.size(); ++i)
    (kinds[i][0] == 'a' ? apps : ais).push_back(kinds[i]);
  ASSERT_EQ(apps.size(), model::kEventChannelCapacity);
  EXPECT_EQ(apps.front(), "a44");
  EXPECT_EQ(apps.back(), "a299");
  EXPECT_EQ(ais, (std::vector<std::string>{"x0", "x1", "x2", "x3", "x4"}));
}

TEST_F(CoreMoreStream, StopEndsAPendingRead) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{kNever, kNever});
  EXPECT_EQ(on_strand(take(stream, 1)), std::vector<std::string>{"h"});
  auto pending = asio::co_spawn(strand_, take(stream, 2), asio::use_future);
  asio::post(strand_, [stream] { stream->stop(); });
  EXPECT_EQ(pending.get(), (std::vector<std::string>{"end", "end"}));
  // Records after the stop are not kept.
  asio::post(strand_, [stream] { stream->push_app(app(1)); });
  EXPECT_EQ(on_strand(take(stream, 1)), std::vector<std::string>{"end"});
}

// The route on a router, as a connection runs it.
class CoreMoreEventsRoute : public CoreMoreStream {
 protected:
  CoreMoreEventsRoute()
      : router_(build_router(AppState{"/nonexistent/config.toml", std::nullopt, app_events_,
                                      ai_events_, ai::AiTaskQueue{},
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
  // Waits (bounded) until the subscriptions of dropped streams are gone.
  bool subscriptions_drop_to(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (app_events_.receiver_count() == count && ai_events_.receiver_count() == count) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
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

}  // namespace
}  // namespace ormelk::api
