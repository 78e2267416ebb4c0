/*
 * Checks the text that event stream clients receive, without a server or a channel. An event is
 * wrapped as a shared event, converted to its SSE form and printed as a frame, which is compared
 * byte for byte, so a changed field order fails as well. App events can be dropped during
 * conversion, while AI events always yield a frame. The timestamp format and the heartbeat are
 * checked on their own.
 */
#include <gtest/gtest.h>

#include "api/routes/sse.hpp"

namespace ormelk::api {
namespace {

using model::AiEvent;
using model::AppEvent;
using model::ExportComplete;
using model::MarkersComplete;
using model::RankingComplete;
using model::SchedulerTaskError;
using model::SessionChanged;
using model::SessionNew;
using model::SessionParsed;
using model::share_ai_event;
using model::share_app_event;
using model::TitleComplete;

// Dereferences the converted event, so it must not be given one that the conversion drops, such as
// a SessionNew whose project starts with "watch_".
std::string app_frame(AppEvent event) {
  return sse_frame(*app_event_to_sse(share_app_event(std::move(event))));
}
std::string ai_frame(AiEvent event) {
  return sse_frame(ai_event_to_sse(share_ai_event(std::move(event))));
}

TEST(SseWire, WritesNamesTagsAndFieldsInOrder) {
  struct Case {
    std::string frame;
    std::string expected;
  };
  const Case cases[] = {
      {app_frame(SessionChanged{"s1", "/p/s1.jsonl", 1, 18446744073709551615ull}),
       "event: session:changed\ndata: {\"type\":\"session_changed\",\"session_id\":\"s1\","
       "\"file_path\":\"/p/s1.jsonl\",\"previous_size\":1,\"new_size\":18446744073709551615}\n\n"},
      {app_frame(SessionParsed{"s1", 0}),
       "event: session:parsed\ndata: {\"type\":\"session_parsed\",\"session_id\":\"s1\","
       "\"message_count\":0}\n\n"},
      {app_frame(RankingComplete{"p", 1, 2, 3}),
       "event: ai:ranking:complete\ndata: {\"type\":\"ranking_complete\",\"project_id\":\"p\","
       "\"promoted\":1,\"demoted\":2,\"removed\":3}\n\n"},
      {app_frame(SchedulerTaskError{"skill_cleanup", "p", "boom"}),
       "event: scheduler:error\ndata: {\"type\":\"scheduler_task_error\",\"task_name\":"
       "\"skill_cleanup\",\"project_id\":\"p\",\"error\":\"boom\"}\n\n"},
      {ai_frame(MarkersComplete{"s", 4}),
       "event: ai:markers:complete\ndata: {\"type\":\"ai_marker_complete\",\"session_id\":\"s\","
       "\"count\":4}\n\n"},
      {ai_frame(TitleComplete{"s", "q\"b\\t\tn\nc\x01\x1f\x7f\xC3\xA9"}),
       "event: ai:title:complete\ndata: {\"type\":\"ai_title_complete\",\"session_id\":\"s\","
       "\"title\":\"q\\\"b\\\\t\\tn\\nc\\u0001\\u001f\x7f\xC3\xA9\"}\n\n"},
      {ai_frame(ExportComplete{"s", "raw", "", "none", 12}),
       "event: ai:export:complete\ndata: {\"type\":\"ai_export_complete\",\"session_id\":\"s\","
       "\"format\":\"raw\",\"content\":\"\",\"provider\":\"none\",\"generation_time_ms\":12}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected);
}

// The prefix is case-sensitive, includes the underscore and counts only at the start; with nothing
// after it, it still matches.
TEST(SseWire, DropsOnlyWatchPrefixedNewSessions) {
  auto convert = [](std::string project) {
    return app_event_to_sse(share_app_event(SessionNew{project, "/f", "f"})).has_value();
  };
  EXPECT_FALSE(convert("watch_"));
  EXPECT_FALSE(convert("watch_abc"));
  EXPECT_TRUE(convert("Watch_abc"));
  EXPECT_TRUE(convert("watch"));
  EXPECT_TRUE(convert("x_watch_"));
}

TEST(SseWire, HeartbeatTimestampsUseTheShortestFraction) {
  using namespace std::chrono;
  system_clock::time_point base{seconds(1700000000)};
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250 ms gives .250, 1 µs
  // gives .000001, and 100 ns needs all nine.
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(250)), "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(1)), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(100)), "2023-11-14T22:13:20.000000100+00:00");
  auto beat = heartbeat_event();
  EXPECT_EQ(sse_event_name(beat), "heartbeat");
  // The timestamp is the current time, so only the text before it can be compared.
  EXPECT_EQ(sse_event_payload(beat).rfind("{\"type\":\"heartbeat\",\"timestamp\":\"", 0), 0u);
}

}  // namespace
}  // namespace ormelk::api
