// Every prompt the marker and export jobs send, byte for byte against the
// golden files (written from the prompt texts independently of the code).
#include <gtest/gtest.h>

#include "ai/exports/chunk.hpp"
#include "ai/exports/format.hpp"
#include "ai/exports/merge.hpp"
#include "ai/golden.hpp"
#include "ai/markers/prompts.hpp"

namespace {

using namespace ormelk::ai;
using ormelk::testing::golden;

TEST(GoldenPrompts, MarkerPassesAndSingleShotExports) {
  // The length is pinned apart from the text, so a change made to both the prompt and its golden
  // file still fails here unless it keeps 781 bytes.
  EXPECT_EQ(golden("phase1_prompt_target_12.txt").size(), 781u);
  EXPECT_EQ(phase1_prompt(12), golden("phase1_prompt_target_12.txt"));
  EXPECT_EQ(std::string(kPhase2Prompt), golden("phase2_prompt.txt"));
  EXPECT_EQ(kPhase2Prompt.size(), 388u);
  // With an empty body the result is the bare prompt. The highlight reel call below passes a body
  // and shows that it is appended after the prompt with its braces intact.
  EXPECT_EQ(build_export_prompt(ExportFormat::TechnicalSummary, ""),
            golden("export_technical_summary_prompt.txt"));
  EXPECT_EQ(kTechnicalSummaryPrompt.size(), 711u);
  EXPECT_EQ(build_export_prompt(ExportFormat::HighlightReel, "body {}"),
            golden("export_highlight_reel_prompt.txt") + "body {}");
  EXPECT_EQ(kHighlightReelPrompt.size(), 1068u);
}

TEST(GoldenPrompts, ChunkTemplatesLeaveClientBracesAlone) {
  // The text holds {} twice, so a builder that filled placeholders again in text already inserted
  // would miss the golden bytes.
  ChunkRequest request{"",  "User: fix the {} in parse()\nAssistant: done {}", 1, 3, false, false,
                       2000};
  EXPECT_EQ(build_chunk_prompt(ExportFormat::TechnicalSummary, request),
            golden("chunk_technical_summary.txt"));
  EXPECT_EQ(build_chunk_prompt(ExportFormat::HighlightReel, request),
            golden("chunk_highlight_reel.txt"));
}

TEST(GoldenPrompts, MergeTemplatesJoinPartsUnchanged) {
  // The parts carry braces and a line of three dashes, which the join must neither fill in nor
  // treat as its own.
  const std::vector<std::string> parts = {"part one {}", "part two\n---\nstill two"};
  EXPECT_EQ(build_merge_prompt(ExportFormat::TechnicalSummary, parts),
            golden("merge_technical_summary.txt"));
  EXPECT_EQ(build_merge_prompt(ExportFormat::HighlightReel, parts),
            golden("merge_highlight_reel.txt"));
}

}  // namespace
