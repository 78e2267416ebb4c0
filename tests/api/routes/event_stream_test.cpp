// The event-stream body with short injected intervals: heartbeat at once,
// keep-alive after quiet, missed ticks in a burst, merge by turns, a bounded
// backlog, stop.
#include <gtest/gtest.h>

#include "api/routes/event_frames.hpp"
#include "base/time.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using routes_test::ai;
using routes_test::app;
using routes_test::CoreMoreStream;
using routes_test::kNever;
using routes_test::pause;
using routes_test::take;

// With heartbeats kNever apart, the one heartbeat here is the first frame, and every later timed
// frame is a 20 ms keep-alive.
TEST_F(CoreMoreStream, HeartbeatAtOnceThenKeepAliveAfterQuietAndAfterEachEvent) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{kNever, 20ms});
  auto first = on_strand(stream->next());
  // These checks are ASSERTs because the substr below throws when the frame is shorter than the
  // prefix.
  ASSERT_TRUE(first);
  const std::string prefix = "event: heartbeat\ndata: {\"type\":\"heartbeat\",\"timestamp\":\"";
  ASSERT_EQ(first->rfind(prefix, 0), 0u) << *first;
  ASSERT_TRUE(first->ends_with("\"}\n\n")) << *first;
  // The 4 taken off is the tail of the frame: a quote, a brace and two newlines. What is left is
  // the bare timestamp.
  const std::string stamp = first->substr(prefix.size(), first->size() - prefix.size() - 4);
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_TRUE(base::parse_rfc3339(stamp)) << stamp;

  EXPECT_EQ(on_strand(take(stream, 1)), std::vector<std::string>{"k"});
  // The push is queued on the strand ahead of the take spawned next, so the record is already
  // waiting when reading starts. The two "k" after it show that quiet is measured anew after each
  // frame.
  asio::post(strand_, [stream] { stream->push_app(app(7)); });
  EXPECT_EQ(on_strand(take(stream, 3)), (std::vector<std::string>{"a7", "k", "k"}));
}

// A 150 ms pause over a 10 ms period leaves about fifteen ticks due, far more than the three the
// expected list uses, so a slow machine does not change the result.
TEST_F(CoreMoreStream, MissedHeartbeatsFollowOneAnotherInTurnWithEvents) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{10ms, kNever});
  EXPECT_EQ(on_strand(take(stream, 1)), std::vector<std::string>{"h"});
  // Not read for many periods; the missed ticks are all still due, so they
  // take every other turn instead of being skipped.
  on_strand(pause(150ms));
  // All three records go in within one handler, so no read can run between two pushes.
  asio::post(strand_, [stream] {
    for (std::uint64_t n : {1, 2, 3}) stream->push_app(app(n));
  });
  EXPECT_EQ(on_strand(take(stream, 6)),
            (std::vector<std::string>{"h", "a1", "h", "a2", "h", "a3"}));
}

TEST_F(CoreMoreStream, ApplicationAndAiRecordsAlternate) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{kNever, kNever});
  // Pushes and reads share one coroutine on the strand, so the first read already finds both sides
  // filled. The stream comes in as a parameter, which the coroutine frame keeps for itself.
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
  // Either side may start. With three application records against two AI records the AI side runs
  // dry first, so a3 comes last in both orders.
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
        // This asks for exactly what is kept, 256 and 5. One frame more would wait on timers set
        // to 24 hours, so a smaller backlog shows up as a hang and not as a failed check.
        for (auto& k : co_await take(s, 256 + 5)) out.push_back(k);
        co_return out;
      }(stream));
  std::vector<std::string> apps, ais;
  for (std::size_t i = 1; i < kinds.size(); ++i)
    (kinds[i][0] == 'a' ? apps : ais).push_back(kinds[i]);
  ASSERT_EQ(apps.size(), model::kEventChannelCapacity);
  // The oldest records go first: 300 pushed less 256 kept drops a0 to a43. The five AI records all
  // stay, as each side has its own limit.
  EXPECT_EQ(apps.front(), "a44");
  EXPECT_EQ(apps.back(), "a299");
  EXPECT_EQ(ais, (std::vector<std::string>{"x0", "x1", "x2", "x3", "x4"}));
}

TEST_F(CoreMoreStream, StopEndsAPendingRead) {
  auto stream = std::make_shared<EventStream>(strand_, EventStream::Timing{kNever, kNever});
  EXPECT_EQ(on_strand(take(stream, 1)), std::vector<std::string>{"h"});
  // The take is spawned before the stop is posted, so it is already suspended in next() when stop
  // runs. The second "end" shows that a read begun after the stop ends as well.
  auto pending = asio::co_spawn(strand_, take(stream, 2), asio::use_future);
  asio::post(strand_, [stream] { stream->stop(); });
  EXPECT_EQ(pending.get(), (std::vector<std::string>{"end", "end"}));
  // Records after the stop are not kept.
  asio::post(strand_, [stream] { stream->push_app(app(1)); });
  EXPECT_EQ(on_strand(take(stream, 1)), std::vector<std::string>{"end"});
}

}  // namespace
}  // namespace ormelk::api
