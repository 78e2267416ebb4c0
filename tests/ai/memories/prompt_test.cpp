/*
 * Checks the text sent to the AI tool: the fixed instructions, the wrapper around a transcript,
 * and the transcript built from messages. Messages are added one at a time, and finish() then
 * consumes the builder and returns text of at most 150000 bytes, so anything else must be read
 * from it first.
 */
#include "ai/memories/prompt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using ormelk::ai::build_memory_prompt;
using ormelk::ai::kMemoryExtractionPrompt;
using ormelk::ai::MemoryTranscript;

// Size and line count pin the text, so a deliberate edit of the prompt must update both numbers.
// 34 newlines without one at the end make 35 lines.
TEST(MemoryPrompt, InstructionTextShape) {
  EXPECT_EQ(kMemoryExtractionPrompt.size(), 1765u);
  EXPECT_EQ(std::count(kMemoryExtractionPrompt.begin(), kMemoryExtractionPrompt.end(), '\n'), 34);
  EXPECT_TRUE(kMemoryExtractionPrompt.starts_with("You are analyzing a session transcript"));
  EXPECT_TRUE(kMemoryExtractionPrompt.ends_with("no markdown."));
  EXPECT_EQ(kMemoryExtractionPrompt.find(" \n"), std::string_view::npos);
  // The cast matters where char is signed: a byte above 0x7F would be negative there and pass the
  // comparison.
  EXPECT_TRUE(std::all_of(kMemoryExtractionPrompt.begin(), kMemoryExtractionPrompt.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST(MemoryPrompt, WrapsTheTranscript) {
  EXPECT_EQ(build_memory_prompt("[1] User\nhi"),
            std::string(kMemoryExtractionPrompt) +
                "\n\n<session_content>\n[1] User\nhi\n</session_content>\n\n"
                "Respond with a JSON array of memories:");
}

TEST(MemoryTranscript, EntriesOfUserAndAssistantMessages) {
  MemoryTranscript t;
  t.add(1, "user", std::string("hello"), std::nullopt);
  t.add(2, "system", std::string("ignored"), std::nullopt);
  t.add(3, "assistant", std::nullopt, std::string("Read"));
  t.add(4, "User", std::string("ignored too"), std::nullopt);
  // An empty tool name still produces a "Tool: " line; only an absent one leaves it out. Entries
  // keep the number they were given, so the skipped 2 and 4 leave gaps.
  t.add(5, "assistant", std::string("done"), std::string(""));
  t.add(6, "user", std::nullopt, std::nullopt);
  EXPECT_EQ(t.entries(), 4u);
  EXPECT_EQ(std::move(t).finish(),
            "[1] User\nhello\n\n[3] Assistant\n\nTool: Read\n\n[5] Assistant\ndone\nTool: "
            "\n\n[6] User\n");
}

TEST(MemoryTranscript, CutOnACharacterBoundary) {
  // One entry "[1] User\n" (9 bytes) plus a preview sized to reach `total`.
  const auto build = [](std::size_t total, const std::string& tail) {
    MemoryTranscript t;
    t.add(1, "user", std::string(total - 9 - tail.size(), 'a') + tail, std::nullopt);
    // These 29 entries push the text past the limit. They still count in entries(), although none
    // of their text survives the cut.
    for (int i = 2; i <= 30; ++i) t.add(i, "assistant", std::string(100, 'b'), std::nullopt);
    return t;
  };
  auto exact = build(150000, "");
  EXPECT_EQ(exact.entries(), 30u);
  EXPECT_EQ(std::move(exact).finish().size(), 150000u);

  // A 3-byte character on bytes 149998..150000 (from 0) crosses the limit
  // and is left out whole.
  auto crossing = build(150001, "\xE2\x82\xAC");
  // 9 + 149989 = 149998 bytes remain, two short of the limit, because a partial character would be
  // invalid UTF-8.
  EXPECT_EQ(std::move(crossing).finish(), "[1] User\n" + std::string(149989, 'a'));

  // Short enough: nothing cut.
  MemoryTranscript small;
  small.add(9, "user", std::string("x"), std::nullopt);
  EXPECT_EQ(std::move(small).finish(), "[9] User\nx");
}

}  // namespace
