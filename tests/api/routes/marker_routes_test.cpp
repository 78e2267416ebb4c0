// The marker detection route end to end in process: the route's checks, the
// job's events and console lines, the stored markers read back through the
// session routes, the exact prompts the fake `claude` receives, bounded
// concurrent first-pass runs, and failures that keep the old markers.
#include "api/routes/marker_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ai/golden.hpp"
#include "api/routes/ai_route_harness.hpp"

namespace ormelk::api {
namespace marker_routes_test {

using namespace ormelk::api::ai_route_testing;
using ormelk::testing::FakeClaude;
using ormelk::testing::golden;
using ormelk::testing::wait_for_calls;

// Odd numbers are user lines and even ones assistant lines, matching the role stored in
// add_marker_session. The prompts carry these raw lines as content, so the tests call this again
// to build the text they expect.
std::string line_of(int i, std::size_t pad) {
  const char* type = i % 2 ? "user" : "assistant";
  return std::string(R"({"type":")") + type + R"(","message":{"content":"message )" +
         std::to_string(i) + " " + std::string(pad, 'x') + R"("}})";
}

// A session whose transcript holds `n` lines, user and assistant in turn,
// numbered from 1, each with at least `pad` bytes of text.
void add_marker_session(AiRouteHarness& h, const std::string& id, int n, std::size_t pad = 0) {
  const auto file = h.home() / (id + ".jsonl");
  std::string bytes;
  h.exec([&](SQLite::Database& c) {
    // The session row must exist first, since the UPDATE below only changes a row that is there.
    ormelk::testing::add_session(c, id, "p", n);
    SQLite::Statement path(c, "UPDATE sessions SET file_path = ? WHERE id = ?");
    path.bind(1, file.string());
    path.bind(2, id);
    path.exec();
    SQLite::Statement add(c,
                          "INSERT INTO session_messages (session_id, sequence_num, role, "
                          "content_preview, byte_offset, byte_length, timestamp) VALUES "
                          "(?, ?, ?, 'preview', ?, ?, '2026-01-01T00:00:00+00:00')");
    for (int i = 1; i <= n; ++i) {
      const std::string line = line_of(i, pad);
      add.bind(1, id);
      add.bind(2, i);
      add.bind(3, i % 2 ? "user" : "assistant");
      add.bind(4, static_cast<std::int64_t>(bytes.size()));
      add.bind(5, static_cast<std::int64_t>(line.size()));
      add.exec();
      // A statement that has been run must be reset before it takes new values for the next row.
      add.reset();
      bytes += line + "\n";
    }
  });
  // The file must hold exactly the bytes measured above, because the stored offsets and lengths
  // point into it.
  ormelk::testing::write_file(file, bytes);
}

// The largest number of the fake's tool runs under way at one moment.
std::size_t max_overlap(const FakeClaude& fake, const std::vector<json>& runs) {
  // Each run becomes a +1 at its start and a -1 at its end; the highest running sum over the
  // sorted edges is the overlap.
  std::vector<std::pair<long long, int>> edges;
  for (const auto& run : runs) {
    edges.emplace_back(run["time_ns"].get<long long>(), 1);
    // A run without a recorded end gets both edges at one time. Its -1 sorts first, so it never
    // raises the maximum.
    edges.emplace_back(fake.ended_at(run).value_or(run["time_ns"].get<long long>()), -1);
  }
  std::sort(edges.begin(), edges.end());  // an end sorts before a start at the same time
  int now = 0;
  int most = 0;
  // For runs 0-10, 5-15 and 10-20 the sum goes 1, 2, 1, 2, 1, 0, so the result is 2: a run that
  // starts just as another ends does not overlap it.
  for (const auto& [at, step] : edges) most = std::max(most, now += step);
  return static_cast<std::size_t>(most);
}

// The second-pass prompt opens with these words. The fake's scripts and the run filter below use
// them to tell the two passes apart.
const std::string kPhase2Input = "Label these coding session moments.";

std::string start_event(const std::string& id) {
  return R"(ai:markers:start {"type":"ai_marker_start","session_id":")" + id + R"("})";
}
std::string complete_event(const std::string& id, int count) {
  return R"(ai:markers:complete {"type":"ai_marker_complete","session_id":")" + id +
         R"(","count":)" + std::to_string(count) + "}";
}
std::string error_event(const std::string& id, const std::string& error) {
  // The message goes through json so that its quotes and newlines are escaped as they are in the
  // event.
  return R"(ai:markers:error {"type":"ai_marker_error","session_id":")" + id + R"(","error":)" +
         json(error).dump() + "}";
}

TEST(MarkerRoute, RefusalsComeBeforeAnyJob) {
  AiRouteHarness h;
  // The session exists, so the first two refusals can only come from the configuration.
  add_marker_session(h, "s", 30);
  const std::string not_active = error_body("AI feature 'MarkerDetection' is not active");
  struct Case {
    const char* name;
    std::string file;
    const char* session;
    unsigned status;
    // The third case has both an inactive feature and an unknown session and gets 403, so the
    // feature check comes before the session lookup. Ids are compared with case, so "S" does not
    // find "s".
    std::string body;
  } cases[] = {
      {"switch off", "[ai]\nprovider = \"x\"\nmarker_detection = false\n", "s", 403, not_active},
      {"no provider", "[ai]\nmarker_detection = true\n", "s", 403, not_active},
      {"file names ephemeral", "storage = \"ephemeral\"\n" + kMarkersOn, "nope", 403, not_active},
      {"unknown session", kMarkersOn, "nope", 404, error_body("Session not found")},
      {"case matters", kMarkersOn, "S", 404, error_body("Session not found")},
  };
  for (const auto& c : cases) {
    // The harness stays the same while its configuration changes, so each request has to see the
    // settings written just before it.
    h.config(c.file);
    const AiReply r = h.call("POST", std::string("/api/ai/sessions/") + c.session + "/markers");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_TRUE(h.events(0).empty());
}

TEST(MarkerRoute, DetectsLabelsStoresAndReportsOnStdout) {
  AiRouteHarness h(false);
  add_marker_session(h, "s", 480);
  FakeClaude fake(h.home() / ".local/bin");
  // The second pass labels only marker 4, which leaves marker 9 to its default label "Ship at 9"
  // and an empty description. The first-pass answer is wrapped in a result envelope while the
  // second is bare JSON, so both shapes must be understood.
  fake.script(
      {{"replies",
        {{{"when_input_contains", kPhase2Input},
          {"stdout", R"({"labels":[{"idx":4,"label":"Found the bug","description":"root"}]})"}},
         {{"stdout", json{{"type", "result"}, {"result", R"({"markers":{"bug":[4],"ship":[9]}})"}}
                         .dump()}}}}});
  ::testing::internal::CaptureStdout();
  // An unknown field in the body is accepted and changes nothing.
  const AiReply r = h.call("POST", "/api/ai/sessions/s/markers", R"({"ignored":[1,2]})");
  // The job goes on after the 202, so both events are collected before the capture ends; otherwise
  // the console lines could be missed.
  const auto seen = h.events(2);
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, R"({"message":"Marker detection started. Listen to SSE for progress.",)"
                    R"("session_id":"s","status":"started"})");
  EXPECT_EQ(seen, (std::vector<std::string>{start_event("s"), complete_event("s", 2)}));
  EXPECT_EQ(stdout_text,
            "[markers] Processing 480 messages in 1 chunk(s)\n"
            "[markers] Detected 2 markers for session s\n");

  const AiReply listed = h.call("GET", "/api/sessions/s/markers");
  ASSERT_EQ(listed.status, 200u);
  std::vector<std::string> markers;
  const json list = json::parse(listed.body);
  for (const auto& m : list.at("markers")) {
    markers.push_back(std::to_string(m["event_index"].get<int>()) + " " +
                      m["marker_type"].get<std::string>() + " " + m["label"].get<std::string>() +
                      " [" + m["description"].get<std::string>() + "]");
  }
  EXPECT_EQ(markers,
            (std::vector<std::string>{"4 bug Found the bug [root]", "9 ship Ship at 9 []"}));

  // The exact requests: the first pass asks for 12 markers (480 / 40) over
  // every message; the second labels ship 9, then bug 4.
  const auto runs = tool_runs(fake);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"][3], "json");  // both passes in JSON mode
  EXPECT_EQ(runs[1]["argv"][3], "json");
  const std::string phase1 = fake.input_of(runs[0]);
  // All that follows this head must parse as one JSON array, so nothing may trail the messages.
  const std::string head = golden("phase1_prompt_target_12.txt") + "\n\nMessages:\n";
  ASSERT_TRUE(phase1.starts_with(head));
  const json entries = json::parse(phase1.substr(head.size()));
  ASSERT_EQ(entries.size(), 480u);
  // The content is the full transcript line read through its stored byte range, not the 'preview'
  // text in the database row.
  EXPECT_EQ(entries[0].dump(), json({{"content", line_of(1, 0)},
                                     {"idx", 1},
                                     {"role", "user"},
                                     {"time", "2026-01-01T00:00:00+00:00"}})
                                   .dump());
  // Second-pass entries carry the marker type in place of the time, and ship comes before bug
  // although its index is higher.
  json labelled = json::array();
  labelled.push_back({{"content", line_of(9, 0)}, {"idx", 9}, {"role", "user"}, {"type", "ship"}});
  labelled.push_back(
      {{"content", line_of(4, 0)}, {"idx", 4}, {"role", "assistant"}, {"type", "bug"}});
  EXPECT_EQ(fake.input_of(runs[1]),
            golden("phase2_prompt.txt") + "\n\nMessages to label:\n" + labelled.dump());
}

TEST(MarkerRoute, ChunksRunAtMostThreeAtOnceAndKeepChunkOrder) {
  AiRouteHarness h;
  // 700 messages of 300 estimated tokens each: chunks of 233, 233, 233, 1.
  add_marker_session(h, "big", 700, 800);
  FakeClaude fake(h.home() / ".local/bin");
  // The empty label list makes every marker take its default label, such as "Bug at 233".
  json replies =
      json::array({{{"when_input_contains", kPhase2Input}, {"stdout", R"({"labels":[]})"}}});
  for (int k = 0; k < 4; ++k) {
    // For k from 0 to 3 the first index is 1, 234, 467 and 700, and the last is 233, 466, 699 and
    // 700; min cuts the final chunk down to a single message.
    const int first = 233 * k + 1;
    // Earlier chunks answer later; each names the last idx it was sent.
    const int last = std::min(233 * (k + 1), 700);
    // The comma and "role" after the number keep index 1 from also matching 10 or 100. This relies
    // on idx being followed directly by role in the prompt. The delays are 600, 400, 200 and 0 ms.
    replies.push_back({{"when_input_contains", "\"idx\":" + std::to_string(first) + ",\"role\""},
                       {"delay_ms", 600 - 200 * k},
                       {"stdout", R"({"markers":{"bug":[)" + std::to_string(last) + "]}}"}});
  }
  fake.script({{"replies", replies}});
  EXPECT_EQ(h.call("POST", "/api/ai/sessions/big/markers").status, 202u);
  EXPECT_EQ(h.events(2), (std::vector<std::string>{start_event("big"), complete_event("big", 4)}));
  EXPECT_EQ(h.out(),
            "[markers] Processing 700 messages in 4 chunk(s)\n"
            "[markers] Detected 4 markers for session big\n");
  // Ordering by id shows the order of insertion, which must follow the chunks even though the
  // third one answers before the first.
  EXPECT_EQ(h.rows("SELECT event_index || ' ' || label FROM session_markers ORDER BY id"),
            (std::vector<std::string>{"233 Bug at 233", "466 Bug at 466", "699 Bug at 699",
                                      "700 Bug at 700"}));
  const auto runs = tool_runs(fake);
  ASSERT_EQ(runs.size(), 5u);
  // Four first-pass runs and one labelling run make five. The labelling run is taken out so that
  // only the chunks are measured.
  std::vector<json> first_pass(runs.begin(), runs.end());
  first_pass.erase(
      std::remove_if(first_pass.begin(), first_pass.end(),
                     [&](const json& run) { return fake.input_of(run).starts_with(kPhase2Input); }),
      first_pass.end());
  ASSERT_EQ(first_pass.size(), 4u);
  // This is only an upper bound, since a busy machine may run fewer at once.
  EXPECT_LE(max_overlap(fake, first_pass), 3u);
}

TEST(MarkerRoute, FailedDetectionsKeepTheOldMarkersAndReportAnError) {
  AiRouteHarness h;
  // The two sizes lie on either side of the floor: 40 messages go to the tool, 29 are skipped.
  add_marker_session(h, "s", 40);
  add_marker_session(h, "small", 29);
  h.exec([](SQLite::Database& c) {
    c.exec(
        "INSERT INTO session_markers (session_id, event_index, marker_type, label, description, "
        "created_at) VALUES ('s', 3, 'ship', 'Old', '', 'x'), ('small', 1, 'bug', 'Old', '', 'x')");
  });
  const auto old_markers = [&] {
    return h.rows("SELECT session_id || ' ' || label FROM session_markers ORDER BY id");
  };
  const std::vector<std::string> before = old_markers();

  // No tool installed.
  EXPECT_EQ(h.call("POST", "/api/ai/sessions/s/markers").status, 202u);
  // A missing tool does not refuse this request as it does on the export routes; it is reported as
  // an event after the 202. Events add up over the test, so the three requests end at indexes 1, 3
  // and 5.
  EXPECT_EQ(h.events(2)[1],
            error_event("s", "Claude Code CLI not installed. Please install it first."));

  // The tool fails.
  FakeClaude fake(h.home() / ".local/bin");
  // Nothing is written to stderr here, so the error text has to come from stdout, with its newline
  // trimmed.
  fake.reply({{"stdout", "rate limited\n"}, {"exit", 1}});
  EXPECT_EQ(h.call("POST", "/api/ai/sessions/s/markers").status, 202u);
  EXPECT_EQ(h.events(4)[3], error_event("s", "Detection failed: CLI failed: rate limited"));
  // Comparing the whole error output also shows that the missing tool printed no line there.
  EXPECT_EQ(h.err(), "[markers] Detection failed: CLI failed: rate limited\n");

  // Below the size floor: nothing is asked, nothing changes, count 0.
  EXPECT_EQ(h.call("POST", "/api/ai/sessions/small/markers").status, 202u);
  EXPECT_EQ(h.events(6)[5], complete_event("small", 0));
  // Only a search is possible here, because earlier detections may have printed lines too.
  EXPECT_NE(h.out().find("[markers] Session too small (29 messages), skipping\n"),
            std::string::npos);
  // The skipped session keeps its marker as well: a count of 0 does not clear what was stored.
  EXPECT_EQ(old_markers(), before);
  // The single run is the failed one; the small session never reached the tool.
  EXPECT_EQ(tool_runs(fake).size(), 1u);
}

// A transcript replaced by a symbolic link to a file elsewhere is not read:
// the detection fails on its messages and no byte of that file reaches the
// tool, even when the run is forced.
TEST(MarkerRoute, TranscriptReplacedByALinkIsNotRead) {
  AiRouteHarness h;
  add_marker_session(h, "s", 40);
  FakeClaude fake(h.home() / ".local/bin");
  // This reply would produce a marker if the tool were asked, so the expected error cannot come
  // from the fake.
  fake.reply({{"stdout", R"({"markers":{"bug":[4]}})"}});
  const auto transcript = h.home() / "s.jsonl";
  // The same layout, other words: every stored range still fits.
  std::string outside = ormelk::testing::read_file(transcript);
  for (std::size_t at = 0; (at = outside.find("message ", at)) != std::string::npos;) {
    // Both words are 8 bytes long, so no offset moves. The JSON key "message" is followed by a
    // quote and not a space, so it is left alone. The search may resume at the same place because
    // the new text no longer matches.
    outside.replace(at, 8, "OUTSIDE ");
  }
  const auto elsewhere = h.home() / "elsewhere.jsonl";
  ormelk::testing::write_file(elsewhere, outside);
  // The link cannot be created while a file of that name exists, so the transcript is removed
  // first.
  std::filesystem::remove(transcript);
  std::filesystem::create_symlink(elsewhere, transcript);

  EXPECT_EQ(h.call("POST", "/api/ai/sessions/s/markers", R"({"force":true})").status, 202u);
  EXPECT_EQ(h.events(2), (std::vector<std::string>{
                             start_event("s"), error_event("s",
                                                           "Detection failed: Failed to open file: "
                                                           "not a regular file")}));
  for (const auto& run : tool_runs(fake)) {
    EXPECT_EQ(fake.input_of(run).find("OUTSIDE"), std::string::npos);
  }
  // The failure comes before any prompt is sent, so there is no run at all; the loop above would
  // show what had leaked if there were one.
  EXPECT_TRUE(tool_runs(fake).empty());
}

}  // namespace marker_routes_test
}  // namespace ormelk::api
