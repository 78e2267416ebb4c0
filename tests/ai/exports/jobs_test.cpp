// The three export jobs over a scripted AI: what each sends, the failure
// texts each answers with, and the raw paths that never call the AI.
#include "ai/exports/jobs.hpp"

#include <gtest/gtest.h>

#include "ai/fake_ai.hpp"
#include "ai/golden.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace ormelk::ai;
using ormelk::testing::FakeAi;
using ormelk::testing::FakeAnswer;
using ormelk::testing::golden;

// The lambda keeps its own copy of the text, as it is called after this function has returned. The
// same answer is given to any request.
FakeAi answering(std::string text) {
  return FakeAi([text](const AiRequest&) { return FakeAnswer{Outcome<std::string>(text)}; });
}
// Here the call itself fails. That is a different case from answering(""), where the call succeeds
// with an empty text and the job has to turn it into an error.
FakeAi failing(std::string text) {
  return FakeAi([text](const AiRequest&) { return FakeAnswer{Outcome<std::string>::fail(text)}; });
}

class ExportJobsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks until the task is done, so a test's local fakes and contents outlive the coroutine
    // that uses them.
    return rt.block_on(std::move(task));
  }
  ormelk::runtime::Runtime rt{2};
};

TEST_F(ExportJobsTest, GenerateSendsTheCutContent) {
  FakeAi ai = answering("# Summary");
  // 100 + 1 + 100000 = 100101 bytes, just over the limit of 100000. The only line feed is at byte
  // 100, so the cut falls there and none of the b's are sent.
  const std::string content = std::string(100, 'a') + "\n" + std::string(100000, 'b');
  auto done = run(generate_export(ai.call(), ExportFormat::TechnicalSummary, content));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done.value().content, "# Summary");
  EXPECT_EQ(done.value().format, "technical-summary");
  EXPECT_EQ(done.value().provider, "Claude Code");
  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mode, AiReplyMode::Text);
  EXPECT_EQ(requests[0].timeout_secs, 180u);
  EXPECT_EQ(requests[0].prompt, golden("export_technical_summary_prompt.txt") +
                                    std::string(100, 'a') +
                                    "\n\n[... content truncated for length ...]");

  FakeAi raw_ai = answering("unused");
  // Raw content comes back unchanged, braces included, with provider "none" and a time of 0.
  auto raw = run(generate_export(raw_ai.call(), ExportFormat::Raw, "as is {}"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(export_response_body(raw.value()),
            R"({"content":"as is {}","format":"raw","provider":"none","generation_time_ms":0})");
  EXPECT_TRUE(raw_ai.requests().empty());
}

TEST_F(ExportJobsTest, GenerateFailures) {
  FakeAi empty = answering("");
  auto e = run(generate_export(empty.call(), ExportFormat::HighlightReel, ""));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "AI returned empty response. Please try again.");
  // Empty content does not stop the job: the AI is still asked, with the bare prompt text.
  EXPECT_EQ(empty.requests().at(0).prompt, golden("export_highlight_reel_prompt.txt"));
  FakeAi slow = failing("CLI timed out after 180 seconds");
  auto t = run(generate_export(slow.call(), ExportFormat::HighlightReel, "x"));
  ASSERT_FALSE(t.ok());
  // An error from the AI call is passed on word for word, without a prefix.
  EXPECT_EQ(t.error(), "CLI timed out after 180 seconds");
}

TEST_F(ExportJobsTest, ChunkAnswersAndFailures) {
  // The index counts from 0 and is not checked against the total, so index 6 of 3 is accepted and
  // shown as "chunk 7/3". The braces in the segment must reach the prompt as they are.
  ChunkRequest request{"highlight-reel", "seg {}", 6, 3, false, true, 500};
  FakeAi ai = answering("- **What**: it");
  auto done = run(process_export_chunk(ai.call(), request));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value().chunk_index, 6u);
  EXPECT_EQ(done.value().provider, "Claude Code");
  const std::string prompt = ai.requests().at(0).prompt;
  EXPECT_TRUE(prompt.starts_with("Extract highlights from this PARTIAL segment (chunk 7/3)"));
  EXPECT_TRUE(prompt.ends_with("\n\nSegment content:\nseg {}"));

  struct Case {
    std::string format;
    std::uint64_t index;
    FakeAi ai;
    std::string error;
  };
  // Adding one to this index in 64 bits would wrap to 0; the error text must show
  // 18446744073709551616 instead.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The format name is checked first, so "Raw" fails without a chunk prefix although its fake
  // would answer. Both a failed call and an empty answer name the chunk, counted from 1.
  Case cases[] = {
      {"Raw", 0, answering("x"), "Unknown format: Raw"},
      {"technical-summary", 0, failing("CLI failed: bad"), "Chunk 1/3 failed: CLI failed: bad"},
      {"technical-summary", max, answering(""), "Chunk 18446744073709551616/3 returned empty"},
  };
  for (auto& c : cases) {
    ChunkRequest r{c.format, "c", c.index, 3, true, false, 10};
    auto got = run(process_export_chunk(c.ai.call(), r));
    ASSERT_FALSE(got.ok()) << c.format;
    EXPECT_EQ(got.error(), c.error);
  }

  FakeAi raw_ai = answering("unused");
  // The size limit of 0 has no effect on a raw chunk, whose text is returned whole. The reply
  // keeps the index as given, 2, unlike the error texts, which count from 1.
  auto raw = run(process_export_chunk(raw_ai.call(), {"raw", "seg", 2, 3, false, false, 0}));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(chunk_response_body(raw.value()),
            R"({"content":"seg","chunk_index":2,"provider":"none","generation_time_ms":0})");
  EXPECT_TRUE(raw_ai.requests().empty());
}

TEST_F(ExportJobsTest, MergeAnswersAndFailures) {
  FakeAi ai = answering("final");
  auto done = run(merge_export_chunks(ai.call(), {"technical-summary", {"a", "b"}}));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value().format, "technical-summary");
  // The separator stands between parts only, and the prompt also states how many there are.
  EXPECT_TRUE(ai.requests().at(0).prompt.ends_with("Partial analyses:\na\n\n---\n\nb"));
  EXPECT_NE(ai.requests().at(0).prompt.find("Consolidate these 2 partial"), std::string::npos);

  FakeAi raw_ai = answering("unused");
  auto raw = run(merge_export_chunks(raw_ai.call(), {"raw", {"a", "b", ""}}));
  ASSERT_TRUE(raw.ok());
  // An empty part still gets its separator, hence the blank line at the end.
  EXPECT_EQ(raw.value().content, "a\n\nb\n\n");
  EXPECT_EQ(raw.value().provider, "none");
  EXPECT_TRUE(raw_ai.requests().empty());

  FakeAi down = failing("CLI failed: gone");
  // Merging no parts is not an error in itself: the AI is asked with an empty list, and its
  // failure is passed on without a prefix, unlike that of a chunk.
  auto f = run(merge_export_chunks(down.call(), {"highlight-reel", {}}));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "CLI failed: gone");
  EXPECT_TRUE(down.requests().at(0).prompt.ends_with("Extracted highlights:\n"));
  FakeAi empty = answering("");
  auto e = run(merge_export_chunks(empty.call(), {"highlight-reel", {"x"}}));
  EXPECT_EQ(e.error(), "Merge returned empty response");
  FakeAi unused = answering("x");
  // Names are case-sensitive here too, so "RAW" does not take the raw path.
  auto u = run(merge_export_chunks(unused.call(), {"RAW", {"x"}}));
  EXPECT_EQ(u.error(), "Unknown format: RAW");
}

}  // namespace
