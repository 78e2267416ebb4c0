// The export routes end to end in process: the capabilities reply, the
// generate route's raw answer, refusals and background job with its events,
// the chunk and merge routes inside the request, and the exact prompts the
// fake `claude` receives.
#include "api/routes/export_routes.hpp"

#include <gtest/gtest.h>

#include "ai/golden.hpp"
#include "api/routes/ai_route_harness.hpp"

namespace ormelk::api {
namespace export_routes_test {

using namespace ormelk::api::ai_route_testing;
using ormelk::testing::FakeClaude;
using ormelk::testing::golden;

const std::string kNoTool = error_body("Claude Code CLI not installed. Please install it first.");

// No test here adds a session named Any-Id; the route does not look it up and sends it back as
// given.
std::string generate(const std::string& format, const std::string& content) {
  return json{{"session_id", "Any-Id"}, {"format", format}, {"raw_content", content}}.dump();
}

// Index 1 counts from zero, which is why failures of this chunk are reported as "Chunk 2/3".
std::string chunk(const std::string& format, const std::string& content = "segment") {
  return json{{"format", format},           {"chunk_content", content}, {"chunk_index", 1},
              {"total_chunks", 3},          {"is_first", false},        {"is_last", false},
              {"target_output_chars", 2000}}
      .dump();
}

std::string merge(const std::string& format) {
  // The inner braces stay an array of two strings, since json makes an object of a braced list
  // only when every element is itself a pair led by a string. The "{}" and "---" in the parts
  // check that neither is treated as a placeholder or a separator.
  return json{{"format", format}, {"partial_results", {"part one {}", "part two\n---\nstill two"}}}
      .dump();
}

// An export event with generation_time_ms taken out (it is measured).
std::string without_time(const std::string& event) {
  // An event reads as its name, one space, then the JSON. Only the first space splits, as the
  // payload may hold more. Dumping the parsed data sorts its keys, so expected strings must list
  // them alphabetically and not in the order the route wrote them.
  const auto space = event.find(' ');
  json data = json::parse(event.substr(space + 1));
  data.erase("generation_time_ms");
  return event.substr(0, space) + " " + data.dump();
}

TEST(ExportRoutes, CapabilitiesAndAnswersWithoutTheTool) {
  // No FakeClaude is set up in this test, so every lookup of the tool fails.
  AiRouteHarness h;
  const AiReply caps = h.call("GET", "/api/ai/export/capabilities");
  EXPECT_EQ(caps.status, 200u);
  EXPECT_EQ(caps.content_type, "application/json");
  EXPECT_EQ(caps.body,
            R"({"max_content_size":100000,"timeout_secs":180,"supports_chunking":true})");

  // The table fixes the order of the checks. An unknown format gives 400 even without the tool, so
  // the format is checked before the lookup. Names match exactly, with neither case nor a leading
  // space forgiven. Only generate answers raw without the tool; chunk and merge need it for every
  // format.
  struct Case {
    const char* route;
    std::string body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"generate", generate("raw", "text {} \xc3\xa9"), 200,
       R"({"content":"text {} é","format":"raw","provider":"none","generation_time_ms":0})"},
      {"generate", generate("Raw", "x"), 400, error_body("Unknown format: Raw")},
      {"generate", generate(" raw", "x"), 400, error_body("Unknown format:  raw")},
      {"generate", generate("technical-summary", "x"), 503, kNoTool},
      {"chunk", chunk("raw"), 503, kNoTool},
      {"chunk", chunk("Raw"), 400, error_body("Unknown format: Raw")},
      {"merge", merge("raw"), 503, kNoTool},
      {"merge", merge("Raw"), 400, error_body("Unknown format: Raw")},
  };
  for (const auto& c : cases) {
    const AiReply r = h.call("POST", std::string("/api/ai/export/") + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The body reader refuses before the tool is looked up.
  EXPECT_EQ(h.call("POST", "/api/ai/export/chunk", R"({"format":"raw"})").status, 422u);
  // The right field with a wrong element type is refused just like a missing field.
  EXPECT_EQ(
      h.call("POST", "/api/ai/export/merge", R"({"format":"raw","partial_results":[1]})").status,
      422u);
  // Neither the refusals nor the direct raw answer puts anything on the event stream.
  EXPECT_TRUE(h.events(0).empty());
}

TEST(ExportRoutes, GenerateRunsOneJobReportedOnTheEventStream) {
  AiRouteHarness h;
  FakeClaude fake(h.home() / ".local/bin");
  // A prompt that mentions the highlight reel meets the failing reply; the technical summary falls
  // through to the unconditional one. The spaces and newlines around that text must be gone from
  // the completed event.
  fake.script({{"replies",
                {{{"when_input_contains", "highlight reel"}, {"stderr", "boom"}, {"exit", 2}},
                 {{"stdout", "  # Summary\n\n"}}}}});
  const AiReply r =
      h.call("POST", "/api/ai/export/generate", generate("technical-summary", "a {} b"));
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, R"({"message":"Export generation started. Listen to SSE for results.",)"
                    R"("session_id":"Any-Id","status":"started"})");
  // The harness list grows over the whole test, so the second job below asks for 4 events and
  // reads index 3.
  auto seen = h.events(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      seen[0],
      R"(ai:export:start {"type":"ai_export_start","session_id":"Any-Id","format":"technical-summary"})");
  // The complete event carries a measured time, so it is compared through without_time, while the
  // start event can be compared byte for byte.
  EXPECT_EQ(without_time(seen[1]),
            R"(ai:export:complete {"content":"# Summary","format":"technical-summary",)"
            R"("provider":"Claude Code","session_id":"Any-Id","type":"ai_export_complete"})");
  ASSERT_EQ(tool_runs(fake).size(), 1u);
  EXPECT_EQ(tool_runs(fake)[0]["argv"][3], "text");
  // The content follows the fixed prompt unchanged, and its "{}" must survive as plain text.
  EXPECT_EQ(fake.input_of(tool_runs(fake)[0]),
            golden("export_technical_summary_prompt.txt") + "a {} b");

  // Empty content is accepted and still starts a job; its prompt is then the fixed text alone.
  EXPECT_EQ(h.call("POST", "/api/ai/export/generate", generate("highlight-reel", "")).status, 202u);
  seen = h.events(4);
  ASSERT_EQ(seen.size(), 4u);
  // The error carries what the tool wrote to stderr, not its exit code 2.
  EXPECT_EQ(seen[3], R"(ai:export:error {"type":"ai_export_error","session_id":"Any-Id",)"
                     R"("format":"highlight-reel","error":"CLI failed: boom"})");
  ASSERT_EQ(tool_runs(fake).size(), 2u);
  EXPECT_EQ(fake.input_of(tool_runs(fake)[1]), golden("export_highlight_reel_prompt.txt"));
}

TEST(ExportRoutes, ChunkAnswersInsideTheRequest) {
  AiRouteHarness h;
  FakeClaude fake(h.home() / ".local/bin");
  fake.script({{"replies",
                {{{"when_input_contains", "fail me"}, {"stderr", "boom"}, {"exit", 1}},
                 {{"when_input_contains", "say nothing"}, {"stdout", " \n\t"}},
                 {{"stdout", "partial\n"}}}}});
  // The golden chunk prompts include this very text, so a change here needs the same change in
  // both files.
  const std::string segment = "User: fix the {} in parse()\nAssistant: done {}";
  // Raw content comes back untouched with a time of 0 and no provider. A tool that exits with 0
  // but prints only white space counts as a failure.
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {chunk("raw", "as {} is"), 200,
       R"({"content":"as {} is","chunk_index":1,"provider":"none","generation_time_ms":0})"},
      {chunk("Raw"), 400, error_body("Unknown format: Raw")},
      {chunk("technical-summary", "fail me"), 500,
       error_body("Chunk 2/3 failed: CLI failed: boom")},
      {chunk("highlight-reel", "say nothing"), 500, error_body("Chunk 2/3 returned empty")},
  };
  for (const auto& c : cases) {
    const AiReply r = h.call("POST", "/api/ai/export/chunk", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  for (const auto& [format, file] : {std::pair{"technical-summary", "chunk_technical_summary.txt"},
                                     std::pair{"highlight-reel", "chunk_highlight_reel.txt"}}) {
    const AiReply r = h.call("POST", "/api/ai/export/chunk", chunk(format, segment));
    ASSERT_EQ(r.status, 200u);
    // The reply is checked field by field because its generation time is measured and differs from
    // run to run.
    json reply = json::parse(r.body);
    EXPECT_EQ(reply["content"], "partial");
    EXPECT_EQ(reply["chunk_index"], 1);
    EXPECT_EQ(reply["provider"], "Claude Code");
    // The table above has already run the tool for its failing cases, so only the last run belongs
    // to this request.
    EXPECT_EQ(fake.input_of(tool_runs(fake).back()), golden(file)) << format;
  }
  EXPECT_TRUE(h.events(0).empty());
}

TEST(ExportRoutes, MergeJoinsThePartsInsideTheRequest) {
  AiRouteHarness h;
  FakeClaude fake(h.home() / ".local/bin");
  fake.reply({{"stdout", "final\n"}});
  AiReply r = h.call("POST", "/api/ai/export/merge", merge("raw"));
  EXPECT_EQ(r.status, 200u);
  // Raw parts are joined by one blank line and otherwise left as they are, with the "---" inside
  // the second part kept.
  EXPECT_EQ(r.body, R"({"content":"part one {}\n\npart two\n---\nstill two","format":"raw",)"
                    R"("provider":"none","generation_time_ms":0})");
  EXPECT_EQ(h.call("POST", "/api/ai/export/merge", merge("Raw")).body,
            error_body("Unknown format: Raw"));
  // The tool is installed here, yet neither the raw merge nor the refused format has run it.
  EXPECT_TRUE(tool_runs(fake).empty());

  for (const auto& [format, file] : {std::pair{"technical-summary", "merge_technical_summary.txt"},
                                     std::pair{"highlight-reel", "merge_highlight_reel.txt"}}) {
    r = h.call("POST", "/api/ai/export/merge", merge(format));
    ASSERT_EQ(r.status, 200u);
    json reply = json::parse(r.body);
    EXPECT_EQ(reply["content"], "final");
    EXPECT_EQ(reply["format"], format);
    EXPECT_EQ(reply["provider"], "Claude Code");
    EXPECT_EQ(fake.input_of(tool_runs(fake).back()), golden(file)) << format;
  }
  // Each new reply replaces the one before it, so from here on the tool prints only spaces and
  // then fails.
  fake.reply({{"stdout", "   "}});
  EXPECT_EQ(h.call("POST", "/api/ai/export/merge", merge("highlight-reel")).body,
            error_body("Merge returned empty response"));
  fake.reply({{"stderr", "boom"}, {"exit", 1}});
  // A failed merge reports the tool's error bare, without a prefix like the "Chunk 2/3 failed" of
  // the chunk route.
  EXPECT_EQ(h.call("POST", "/api/ai/export/merge", merge("technical-summary")).body,
            error_body("CLI failed: boom"));
}

}  // namespace export_routes_test
}  // namespace ormelk::api
