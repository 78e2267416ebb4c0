// The marker detection run over a scripted AI and an in-memory store:
// floor, chunking, bounded concurrent searches, labels and fallbacks, the
// console lines, and compute-then-replace on every failure.
#include "ai/markers/detection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "ai/fake_ai.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ormelk::ai;
using namespace std::chrono_literals;
using ormelk::testing::FakeAi;
using ormelk::testing::FakeAnswer;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

// A transcript written to disk with the matching stored messages.
struct SessionFixture {
  TempDir dir;
  LoadedMarkerSession session{(dir / "s.jsonl").string(), {}};
  std::string bytes;

  void add(std::string role, std::string line, std::optional<std::string> tool_type = {}) {
    MarkerMessage m;
    // Numbers go up in tens, so the thirtieth message is 290. The gaps let a test name a number,
    // such as 15, that lies inside the range but belongs to no message.
    m.sequence_num = static_cast<std::int32_t>(session.messages.size()) * 10;
    m.role = std::move(role);
    m.tool_type = std::move(tool_type);
    // The offset is taken before the line is appended, and the length leaves out the newline. With
    // that order each range covers exactly its own line in the saved file.
    m.byte_offset = static_cast<std::int64_t>(bytes.size());
    m.byte_length = static_cast<std::int64_t>(line.size());
    m.timestamp = "2026-01-01T00:00:00+00:00";
    m.content_preview = "preview";
    bytes += line + "\n";
    session.messages.push_back(std::move(m));
  }
  // `n` user/assistant messages of at least `size` bytes each.
  void conversation(int n, std::size_t size = 10) {
    // Messages alternate, starting with the user. The text has no quotes or backslashes, so it can
    // be pasted into the JSON line without escaping.
    for (int i = 0; i < n; ++i) {
      std::string text = "message " + std::to_string(i) + " " + std::string(size, 'x');
      add(i % 2 ? "assistant" : "user", R"({"message":{"content":")" + text + R"("}})");
    }
  }
  // Offsets refer to `bytes`, so the file has to be written after the last add() and before
  // detection reads it; run() does this.
  void save() { write_file(session.transcript_path, bytes); }
};

// The store: a preset load and a recording replace.
struct FakeStore {
  // One state is shared by the test and the callbacks from store(), so the test can preset errors
  // before a run and inspect `replaced` after it.
  struct State {
    std::mutex mu;
    std::optional<std::string> load_error;
    std::optional<std::string> replace_error;
    LoadedMarkerSession session;
    std::vector<std::vector<DetectedMarker>> replaced;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  // The state comes in as a parameter instead of being captured, because a coroutine keeps its
  // parameters in its own frame, while a lambda's captures live only as long as the lambda object.
  static boost::asio::awaitable<Outcome<LoadedMarkerSession>> load(std::shared_ptr<State> s,
                                                                   std::string) {
    if (s->load_error) co_return Outcome<LoadedMarkerSession>::fail(*s->load_error);
    co_return s->session;
  }
  static boost::asio::awaitable<Outcome<std::uint64_t>> replace(std::shared_ptr<State> s,
                                                                std::string,
                                                                std::vector<DetectedMarker> m) {
    std::lock_guard lock(s->mu);
    // The error is checked before anything is recorded, so a failed replace leaves `replaced`
    // empty, like a store whose old markers were kept.
    if (s->replace_error) co_return Outcome<std::uint64_t>::fail(*s->replace_error);
    s->replaced.push_back(m);
    co_return static_cast<std::uint64_t>(m.size());
  }
  // Each callback holds its own reference to the state, so the returned store stays usable apart
  // from this FakeStore object.
  MarkerStore store() const {
    auto s = state;
    return {[s](std::string id) { return load(s, std::move(id)); },
            [s](std::string id, std::vector<DetectedMarker> m) {
              return replace(s, std::move(id), std::move(m));
            }};
  }
};

// Console lines are kept with their stream. The sink in run() and text() both take the mutex, so
// lines may arrive from concurrent work.
struct Lines {
  std::mutex mu;
  std::vector<std::pair<ConsoleStream, std::string>> lines;
  // Joins one stream's lines, adding a newline after each. Any further newline in the result
  // therefore came from inside a line, which the session id test relies on.
  std::string text(ConsoleStream stream) {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& [s, l] : lines) {
      if (s == stream) out += l + "\n";
    }
    return out;
  }
};

// The two passes are told apart by the opening words of the prompt, so a script can answer each in
// its own way.
bool is_phase1(const AiRequest& r) { return r.prompt.starts_with("Find important moments"); }

// The idx values of a first-pass request.
std::vector<int> request_indices(const AiRequest& r) {
  // The marker is 12 characters long: two newlines, "Messages:" and one newline. The JSON array
  // starts right after it. A labelling request says "Messages to label:" instead, so this helper
  // does not work on one.
  const auto at = r.prompt.find("\n\nMessages:\n");
  std::vector<int> out;
  for (const auto& e : nlohmann::json::parse(r.prompt.substr(at + 12))) out.push_back(e["idx"]);
  return out;
}

class MarkerDetectionTest : public ::testing::Test {
 protected:
  // A null `ai` gives the job an empty AiCall, which stands for a missing tool. The session is
  // copied into the store and the transcript saved on each call, so the fixture must be complete
  // beforehand. Recorded replaces and lines are not cleared, so a test that runs several cases
  // resets what it checks.
  MarkerRunResult run(const FakeAi* ai, std::string id = "s-1") {
    store.state->session = fixture.session;
    fixture.save();
    // The sink keeps a plain pointer to the fixture's lines. That holds because block_on returns
    // the run's result while the fixture is still alive.
    auto lines_ptr = &lines;
    MarkerDetection job{ai ? ai->call() : AiCall{}, store.store(),
                        [lines_ptr](ConsoleStream s, std::string_view l) {
                          std::lock_guard lock(lines_ptr->mu);
                          lines_ptr->lines.emplace_back(s, std::string(l));
                        }};
    return rt.block_on(detect_markers(std::move(job), std::move(id)));
  }
  std::string out() { return lines.text(ConsoleStream::Out); }
  std::string err() { return lines.text(ConsoleStream::Err); }

  ormelk::runtime::Runtime rt{4};
  SessionFixture fixture;
  FakeStore store;
  Lines lines;
};

FakeAnswer reply(std::string text, std::chrono::milliseconds delay = 0ms) {
  return {Outcome<std::string>(std::move(text)), delay};
}
FakeAnswer failure(std::string text) { return {Outcome<std::string>::fail(std::move(text))}; }

TEST_F(MarkerDetectionTest, WithoutToolNothingIsTouched) {
  // Forty messages are above the floor, so the error can come only from the missing tool and not
  // from a session that is too small.
  fixture.conversation(40);
  auto result = run(nullptr);
  EXPECT_EQ(result.error, std::string(kAiToolMissing));
  EXPECT_EQ(result.count, 0u);
  EXPECT_TRUE(store.state->replaced.empty());
  EXPECT_EQ(out() + err(), "");
}

TEST_F(MarkerDetectionTest, LoadFailureIsReported) {
  store.state->load_error = "Session not found: Query returned no rows";
  FakeAi ai([](const AiRequest&) { return failure("unused"); });
  auto result = run(&ai);
  // The result carries the bare message, while the console line adds the "[markers] " tag and goes
  // to the error stream.
  EXPECT_EQ(result.error, "Failed to load session: Session not found: Query returned no rows");
  EXPECT_EQ(err(), "[markers] Failed to load session: Session not found: Query returned no rows\n");
  EXPECT_TRUE(ai.requests().empty());
}

TEST_F(MarkerDetectionTest, FloorCountsOnlyConversation) {
  // One message short of the floor, since 30 are processed in the tests below. Five rows of other
  // kinds follow: a system row, a tool use, a tool result, an assistant line with nothing but
  // thinking, and a role spelt "User". Counting any one of them would reach 30 and start a search.
  fixture.conversation(29);
  fixture.add("system", R"({"x":1})");
  fixture.add("assistant", R"({"type":"tool_use"})", "use");
  fixture.add("user", R"({"type":"tool_result"})", "result");
  fixture.add("assistant", R"({"message":{"content":[{"type":"thinking","thinking":"hm"}]}})");
  fixture.add("User", R"({"x":1})");
  FakeAi ai([](const AiRequest&) { return failure("unused"); });
  auto result = run(&ai);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.count, 0u);
  // Skipping is not an error: the line goes to the ordinary stream, no call is made, and the store
  // is left alone instead of being given an empty list.
  EXPECT_EQ(out(), "[markers] Session too small (29 messages), skipping\n");
  EXPECT_TRUE(ai.requests().empty());
  EXPECT_TRUE(store.state->replaced.empty());
}

TEST_F(MarkerDetectionTest, OneChunkLabelsAndStores) {
  fixture.conversation(30);
  FakeAi ai([](const AiRequest& r) {
    if (is_phase1(r)) {
      // Index 290 is found here but gets no label in the second reply, so it must end up with the
      // fallback "Bug at 290".
      return reply(R"({"markers":{"bug":[20,290],"breakthrough":[10]}})");
    }
    return reply(
        "```json\n{\"labels\":[{\"idx\":20,\"label\":\"Found it\",\"description\":\"d\"},"
        "{\"idx\":10,\"label\":\"Works\"}]}\n```");
  });
  auto result = run(&ai);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.count, 3u);
  EXPECT_EQ(out(),
            "[markers] Processing 30 messages in 1 chunk(s)\n"
            "[markers] Detected 3 markers for session s-1\n");
  // One search and one labelling call, in that order, each with its own time limit.
  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].mode, AiReplyMode::Json);
  EXPECT_EQ(requests[0].timeout_secs, 90u);
  EXPECT_EQ(request_indices(requests[0]).size(), 30u);
  EXPECT_NE(requests[0].prompt.find("- Target ~5 markers total"), std::string::npos);
  EXPECT_EQ(requests[1].timeout_secs, 60u);
  ASSERT_EQ(store.state->replaced.size(), 1u);
  const auto& m = store.state->replaced[0];
  ASSERT_EQ(m.size(), 3u);
  // The order is by type and not by reply: the search listed bug first, yet breakthrough is stored
  // first. Within bug, 20 comes before 290.
  EXPECT_EQ(m[0].marker_type, MarkerType::Breakthrough);
  EXPECT_EQ(m[0].label, "Works");
  EXPECT_EQ(m[1].label, "Found it");
  EXPECT_EQ(m[1].description, "d");
  EXPECT_EQ(m[2].label, "Bug at 290");
}

TEST_F(MarkerDetectionTest, UnreadableAssistantLineCountsThenFailsTheSearch) {
  fixture.conversation(29);
  fixture.add("assistant", "x");
  // A length of 1 << 30 runs far past the end of the file. The line cannot be checked for
  // thinking, so it still counts and brings the total to 30; building the request then fails
  // before any call is made.
  fixture.session.messages.back().byte_length = 1 << 30;
  FakeAi ai([](const AiRequest&) { return reply(R"({"markers":{}})"); });
  auto result = run(&ai);
  EXPECT_NE(out().find("Processing 30 messages"), std::string::npos);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with("Detection failed: Failed to read: ")) << *result.error;
  EXPECT_TRUE(ai.requests().empty());
}

TEST_F(MarkerDetectionTest, NothingFoundStillReplaces) {
  fixture.conversation(30);
  FakeAi ai([](const AiRequest&) { return reply(R"({"markers":{}})"); });
  auto result = run(&ai);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.count, 0u);
  // With no candidates there is nothing to label, so the second call is skipped.
  EXPECT_EQ(ai.requests().size(), 1u);
  // An empty replace is still sent, which is how a run that finds nothing clears markers from an
  // earlier one. A failed run sends no replace at all.
  ASSERT_EQ(store.state->replaced.size(), 1u);
  EXPECT_TRUE(store.state->replaced[0].empty());
  EXPECT_NE(out().find("[markers] Detected 0 markers for session s-1\n"), std::string::npos);
}

// Only idx values of messages sent in the request are kept: values past
// either end, between the numbers sent, or of a message left out of the
// conversation never reach the labelling or the store. A reply left with
// nothing is a reply that found nothing.
TEST_F(MarkerDetectionTest, IndexesOfMessagesNotSentAreDropped) {
  struct Case {
    const char* name;
    const char* markers;
    // The expected markers in stored order, which goes by type: in the first case ship 10 comes
    // before bug 20 although the reply lists bug first.
    std::vector<std::pair<MarkerType, int>> stored;
  };
  // The conversation sends 0, 10, up to 290. So 15 falls between two numbers, 291 is just past the
  // last, and 300 exists in the session but belongs to a system row.
  const Case cases[] = {
      {"out of range beside valid ones",
       R"({"bug":[-5,-1,20,999999,2147483647],"ship":[-2147483648,10]})",
       {{MarkerType::Ship, 10}, {MarkerType::Bug, 20}}},
      {"only out of range", R"({"bug":[-5,-1,999999,2147483647]})", {}},
      {"between the numbers sent", R"({"stuck":[15,290,291]})", {{MarkerType::Stuck, 290}}},
      {"a message not in the conversation", R"({"decision":[300,0]})", {{MarkerType::Decision, 0}}},
  };
  fixture.conversation(30);
  fixture.add("system", R"({"x":1})");  // sequence_num 300, never sent
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.state->replaced.clear();
    const std::string markers = c.markers;
    FakeAi ai([markers](const AiRequest& r) {
      if (is_phase1(r)) return reply(R"({"markers":)" + markers + "}");
      return reply(R"({"labels":[]})");
    });
    auto result = run(&ai);
    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_EQ(store.state->replaced.size(), 1u);
    std::vector<std::pair<MarkerType, int>> got;
    for (const auto& m : store.state->replaced[0]) got.emplace_back(m.marker_type, m.idx);
    EXPECT_EQ(got, c.stored);
    EXPECT_EQ(result.count, c.stored.size());
    // The labelling is asked only about what was kept.
    EXPECT_EQ(ai.requests().size(), c.stored.empty() ? 1u : 2u);
  }
}

TEST_F(MarkerDetectionTest, FailuresKeepTheOldMarkers) {
  struct Case {
    std::string name;
    FakeAi::Script script;
    std::optional<std::string> replace_error;
    std::string error;
  };
  const Case cases[] = {
      {"first pass",
       [](const AiRequest&) { return failure("CLI timed out after 90 seconds"); },
       {},
       "Detection failed: CLI timed out after 90 seconds"},
      {"unreadable reply",
       [](const AiRequest&) { return reply("I could not find any markers"); },
       {},
       "Detection failed: Failed to parse JSON: expected value at line 1 column 1"},
      {"second pass, one chunk",
       [](const AiRequest& r) {
         // The search succeeds with one candidate and only labelling fails. With a single chunk
         // this fails the whole run, whereas with several chunks the run goes on with fallback
         // labels.
         return is_phase1(r) ? reply(R"({"markers":{"ship":[10]}})") : failure("CLI failed: boom");
       },
       {},
       "Detection failed: CLI failed: boom"},
      {"store", [](const AiRequest&) { return reply(R"({"markers":{}})"); },
       "Failed to insert marker: FOREIGN KEY constraint failed",
       "Failed to store markers: Failed to insert marker: FOREIGN KEY constraint failed"},
  };
  fixture.conversation(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.state->replaced.clear();
    // Set on every round, because the fixture is reused: an empty value clears the error left by
    // an earlier case.
    store.state->replace_error = c.replace_error;
    lines.lines.clear();
    FakeAi ai(c.script);
    auto result = run(&ai);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with(c.error)) << *result.error;
    EXPECT_EQ(result.count, 0u);
    EXPECT_TRUE(store.state->replaced.empty());
    EXPECT_TRUE(err().starts_with("[markers] " + c.error)) << err();
    // The "Detected" line reports markers that were stored, so it must not appear when any step
    // failed.
    EXPECT_EQ(out().find("Detected"), std::string::npos);
  }
}

TEST_F(MarkerDetectionTest, ChunksRunThreeAtATimeAndKeepChunkOrder) {
  // 4 x 233 + 10 = 942 messages. At 800 bytes or more each, 233 fit in a chunk, which leaves 10
  // for the fifth.
  fixture.conversation(233 * 4 + 10, 800);  // five chunks
  FakeAi ai([](const AiRequest& r) {
    // Labelling fails on purpose, so the stored labels must come from the fallback path.
    if (!is_phase1(r)) return failure("labelling down");
    const auto idx = request_indices(r);
    const int first = idx.front();
    // A full chunk spans 233 x 10 = 2330 numbers, so the first index gives the chunk: 0, 2330,
    // 4660, 6990 and 9320 become 0 to 4.
    const auto chunk = static_cast<std::size_t>(first / 2330);
    // Later chunks answer sooner; chunk 2 fails.
    const auto delay = std::chrono::milliseconds(100 * (5 - static_cast<int>(chunk)));
    if (chunk == 2) return FakeAnswer{Outcome<std::string>::fail("CLI failed: x"), delay};
    // Each chunk marks its first message as stuck and its last as bug, so every stored marker
    // shows which chunk it came from.
    return reply(R"({"markers":{"stuck":[)" + std::to_string(first) + R"(],"bug":[)" +
                     std::to_string(idx.back()) + "]}}",
                 delay);
  });
  // Answers are held until three calls are under way, so the peak does not depend on timing. The
  // check for exactly 3 then proves both that searches overlap and that no fourth call joins them.
  ai.hold_until(3);
  auto result = run(&ai);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(ai.max_in_flight(), 3);
  const auto requests = ai.requests();
  // Five searches, the failed one included, and a single labelling call for the candidates of all
  // chunks.
  ASSERT_EQ(requests.size(), 6u);
  std::vector<std::size_t> sizes;
  for (const auto& r : requests) {
    if (is_phase1(r)) sizes.push_back(request_indices(r).size());
  }
  // Requests are recorded as they reach the AI, which need not be chunk order.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 233, 233, 233, 233}));
  EXPECT_NE(requests[0].prompt.find("- Target ~5 markers total"), std::string::npos);
  EXPECT_EQ(out().substr(0, out().find('\n') + 1),
            "[markers] Processing 942 messages in 5 chunk(s)\n");
  EXPECT_NE(out().find("[markers] Phase 2 failed: labelling down, using fallback labels\n"),
            std::string::npos);
  // Candidates in chunk order, chunk 2 missing; fallback labels name the kind.
  ASSERT_EQ(store.state->replaced.size(), 1u);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& m : store.state->replaced[0]) got.emplace_back(m.label, m.idx);
  // Chunk 0 runs from 0 to 2320, chunk 1 to 4650, chunk 3 from 6990 to 9310 and chunk 4 to 9410.
  // Within a chunk bug precedes stuck. The label is the bare kind because the labelling call
  // failed; a call that merely omits an index gives "Bug at 290" instead.
  const std::vector<std::pair<std::string, int>> want = {
      {"Bug", 2320}, {"Stuck", 0},    {"Bug", 4650}, {"Stuck", 2330},
      {"Bug", 9310}, {"Stuck", 6990}, {"Bug", 9410}, {"Stuck", 9320}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(result.count, 8u);
}

TEST_F(MarkerDetectionTest, SeveralChunksLabelledByTypeThenChunkOrder) {
  fixture.conversation(240, 800);  // chunks of 233 and 7
  FakeAi ai([](const AiRequest& r) {
    // One label is given for four candidates, so the other three show the fallback with the index
    // in it.
    if (!is_phase1(r)) return reply(R"({"labels":[{"idx":2330,"label":"Late bug"}]})");
    const int first = request_indices(r).front();
    if (first == 0) return reply(R"({"markers":{"bug":[10],"ship":[20]}})");
    return reply(R"({"markers":{"bug":[2330],"breakthrough":[2340]}})");
  });
  auto result = run(&ai);
  ASSERT_FALSE(result.error);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& m : store.state->replaced.at(0)) got.emplace_back(m.label, m.idx);
  // When labelling works, markers are grouped by type across chunks. Breakthrough 2340 from the
  // second chunk therefore leads, and the two bugs follow in chunk order, 10 and then 2330.
  const std::vector<std::pair<std::string, int>> want = {
      {"Breakthrough at 2340", 2340}, {"Ship at 20", 20}, {"Bug at 10", 10}, {"Late bug", 2330}};
  EXPECT_EQ(got, want);
}

TEST_F(MarkerDetectionTest, EveryChunkFailingIsAFailedDetection) {
  fixture.conversation(240, 800);
  FakeAi ai([](const AiRequest& r) {
    // Reading the indexes without checking the pass works because labelling is never reached when
    // every search fails.
    const int first = request_indices(r).front();
    return failure(first == 0 ? "first chunk down" : "second chunk down");
  });
  auto result = run(&ai);
  // The error reported is that of the first chunk in order, whichever search ends first. Both
  // searches were still made, as the call count below shows.
  EXPECT_EQ(result.error, "Detection failed: first chunk down");
  EXPECT_TRUE(store.state->replaced.empty());
  EXPECT_EQ(ai.requests().size(), 2u);
}

TEST_F(MarkerDetectionTest, SessionIdIsEscapedInTheConsoleLine) {
  fixture.conversation(30);
  FakeAi ai([](const AiRequest&) { return reply(R"({"markers":{}})"); });
  auto result = run(&ai, "evil\n[markers] Detected 99");
  // The result keeps the id as given; escaping applies only to what is printed.
  EXPECT_EQ(result.session_id, "evil\n[markers] Detected 99");
  const std::string text = out();
  // One newline ends the "Processing" line and one the "Detected" line. A third would mean the id
  // had broken out and forged a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
