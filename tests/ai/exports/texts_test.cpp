// Export formats, the content cut, the reply bodies and the chunk and merge
// texts.
#include <gtest/gtest.h>

#include <limits>

#include "ai/cli/template_fill.hpp"
#include "ai/exports/chunk.hpp"
#include "ai/exports/format.hpp"
#include "ai/exports/merge.hpp"

namespace {

using namespace ormelk::ai;

const std::string kMarker = "\n\n[... content truncated for length ...]";

TEST(ExportFormats, NamesAreExact) {
  // No trimming and no case folding: one extra space or capital makes a name unknown. std::nullopt
  // marks the names that must be refused.
  const std::pair<std::string, std::optional<ExportFormat>> cases[] = {
      {"raw", ExportFormat::Raw},
      {"technical-summary", ExportFormat::TechnicalSummary},
      {"highlight-reel", ExportFormat::HighlightReel},
      {"Raw", std::nullopt},
      {"RAW", std::nullopt},
      {" raw", std::nullopt},
      {"raw ", std::nullopt},
      {"", std::nullopt},
      {"technical_summary", std::nullopt},
  };
  for (const auto& [name, format] : cases) {
    auto got = parse_export_format(name);
    if (format) {
      ASSERT_TRUE(got.ok()) << name;
      EXPECT_EQ(got.value(), *format);
      // The name must survive the round trip, since replies carry the name made from the parsed
      // format.
      EXPECT_EQ(export_format_name(*format), name);
    } else {
      ASSERT_FALSE(got.ok()) << name;
      EXPECT_EQ(got.error(), "Unknown format: " + name);
    }
  }
  EXPECT_EQ(export_provider(ExportFormat::Raw), "none");
  EXPECT_EQ(export_provider(ExportFormat::HighlightReel), "Claude Code");
}

// A text of `size` bytes of 'x' with the given bytes written at positions.
std::string filled(std::size_t size, std::vector<std::pair<std::size_t, std::string>> at) {
  std::string s(size, 'x');
  // Overwrites as many bytes as it writes, so the size stays the same and a position means the
  // same byte in the finished text. That holds only while the text fits before the end; past it
  // the string would grow.
  for (const auto& [pos, text] : at) s.replace(pos, text.size(), text);
  return s;
}

TEST(ExportTruncation, Table) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name, content, expected;
  };
  // The line feed at byte 50 makes a wrong cut visible: at exactly 100000 bytes nothing is
  // removed, while one byte more cuts the text down to 50 bytes and the marker.
  const std::string at_100k = filled(100000, {{50, "\n"}});
  const std::string two_headings = filled(100500, {{60000, "\n### A"}, {90000, "\n### B"}});
  // A heading wins even where a later line feed would keep more: the cut is at 50000, not at
  // 99000.
  const std::string heading_then_lines =
      filled(100500, {{50000, "\n### A"}, {70000, "\n"}, {99000, "\n"}});
  // The same rule taken to its end: a heading at byte 0 leaves nothing but the marker, although
  // the line feed at 500 would have kept some text.
  const std::string heading_at_zero = filled(100500, {{0, "\n### A"}, {500, "\n"}});
  // Byte 99999 is the last one inside the window, so a line feed there still counts.
  const std::string lines_only = filled(100500, {{10, "\n"}, {99999, "\n"}});
  const std::string one_line = filled(100500, {});
  // The three bytes of this character take up 99999 to 100001. A cut at 100000 would leave its
  // first byte alone, which is invalid UTF-8, so the cut moves back to 99999.
  const std::string euro_across = filled(100500, {{99999, euro}});
  // The heading mark fills bytes 99997 to 100001 and so is not wholly inside. Its line feed is,
  // and being the last one it sets the cut at 99997 instead of 500.
  const std::string heading_crossing = filled(100500, {{99997, "\n### "}, {500, "\n"}});
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly 100000 bytes", at_100k, at_100k},
      {"100001 bytes", filled(100001, {{50, "\n"}}), std::string(50, 'x') + kMarker},
      {"last heading wins", two_headings, two_headings.substr(0, 90000) + kMarker},
      {"heading beats later line feeds", heading_then_lines,
       heading_then_lines.substr(0, 50000) + kMarker},
      {"heading at byte 0", heading_at_zero, kMarker},
      {"last line feed in the window", lines_only, lines_only.substr(0, 99999) + kMarker},
      {"no line feed", one_line, std::string(100000, 'x') + "..."},
      {"character across the limit", euro_across, std::string(99999, 'x') + "..."},
      {"heading not wholly inside", heading_crossing, heading_crossing.substr(0, 99997) + kMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = truncate_export_content(c.content);
    EXPECT_EQ(got.size(), c.expected.size());
    // Compared as a bool because EXPECT_EQ would print both texts, about 100000 bytes each, on a
    // failure.
    EXPECT_TRUE(got == c.expected);
    // The limit applies to the content kept, not to the result: with the marker's 40 bytes a cut
    // text can reach 100039.
    EXPECT_LE(got.size(), 99999 + kMarker.size());
  }
}

TEST(ExportBodies, ExactBytes) {
  EXPECT_EQ(export_capabilities_body(),
            R"({"max_content_size":100000,"timeout_secs":180,"supports_chunking":true})");
  // The input holds a real line feed and real quotes; in the raw literal below, the backslashes
  // are actual characters of the JSON. Comparing whole strings also fixes the key order and the
  // absence of spaces.
  EXPECT_EQ(
      export_response_body({"# Title\n\"q\"", "highlight-reel", "Claude Code", 1234}),
      R"({"content":"# Title\n\"q\"","format":"highlight-reel","provider":"Claude Code","generation_time_ms":1234})");
  EXPECT_EQ(chunk_response_body({"c", 6, "none", 0}),
            R"({"content":"c","chunk_index":6,"provider":"none","generation_time_ms":0})");
}

TEST(ExportChunkTexts, NumberPositionAndSize) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(chunk_number_text(0), "1");
  EXPECT_EQ(chunk_number_text(6), "7");
  EXPECT_EQ(chunk_number_text(max - 1), "18446744073709551615");
  // The number after the largest 64-bit value has to be made as text, since index + 1 would wrap
  // to 0.
  EXPECT_EQ(chunk_number_text(max), "18446744073709551616");

  const std::string start = "This is the START of the session - capture initial context and setup.";
  const std::string end = "This is the END of the session - capture final state and outcomes.";
  const std::string middle = "This is a MIDDLE segment - focus on key events and changes.";
  // When a chunk is both first and last, as in a session of one chunk, the START text wins.
  EXPECT_EQ(chunk_position_text(true, true), start);
  EXPECT_EQ(chunk_position_text(true, false), start);
  EXPECT_EQ(chunk_position_text(false, true), end);
  EXPECT_EQ(chunk_position_text(false, false), middle);

  // Words are characters divided by 5, rounded down: 4 gives 0, 9 gives 1 and 500 gives 100.
  const std::pair<std::uint64_t, std::string> sizes[] = {{0, "0 characters (~0 words)"},
                                                         {4, "4 characters (~0 words)"},
                                                         {9, "9 characters (~1 words)"},
                                                         {500, "500 characters (~100 words)"}};
  for (const auto& [chars, text] : sizes) {
    EXPECT_EQ(chunk_size_instruction(chars),
              "IMPORTANT: Keep your output under " + text + " to fit merge limits.");
  }

  // Index 0 of 3 with both flags set gives "chunk 1/3" and the START text. With an empty segment
  // the prompt simply stops after its heading.
  ChunkRequest first{"technical-summary", "", 0, 3, true, true, 9};
  const std::string prompt = build_chunk_prompt(ExportFormat::TechnicalSummary, first);
  EXPECT_TRUE(
      prompt.starts_with("Analyze this PARTIAL segment (chunk 1/3) of an AI coding "
                         "session.\n\n" +
                         start + "\n\nIMPORTANT: Keep your output under 9 characters"));
  EXPECT_TRUE(prompt.ends_with("\n\nSegment content:\n"));
}

TEST(ExportMergeTexts, JoiningParts) {
  EXPECT_EQ(join_parts({}, "\n\n---\n\n"), "");
  EXPECT_EQ(join_parts({"only"}, "\n\n---\n\n"), "only");
  EXPECT_EQ(join_parts({"a", "b", "c"}, merge_separator(ExportFormat::Raw)), "a\n\nb\n\nc");
  // Three parts give two separators. A part that looks like a separator is neither escaped nor
  // dropped, and the empty last part leaves a separator at the end.
  EXPECT_EQ(join_parts({"a", "---", ""}, merge_separator(ExportFormat::HighlightReel)),
            "a\n\n---\n\n---\n\n---\n\n");
  const std::string empty = build_merge_prompt(ExportFormat::TechnicalSummary, {});
  EXPECT_TRUE(empty.starts_with("Consolidate these 0 partial analyses"));
  EXPECT_TRUE(empty.ends_with("\n\nPartial analyses:\n"));
  EXPECT_TRUE(
      build_merge_prompt(ExportFormat::HighlightReel, {}).ends_with("Extracted highlights:\n"));
}

TEST(TemplateFill, OnePassOverTheTemplate) {
  // Inserted values are not searched again. The first value is itself "{}"; filling holes by
  // repeated search from the start would put "x{}" into it and leave the second hole open.
  EXPECT_EQ(fill_template("a {} b {} c", {"{}", "x{}"}), "a {} b x{} c");
  EXPECT_EQ(fill_template("{}{}", {"1", "2"}), "12");
  // With too few values the holes left over stay in the text, and with too many, as in the next
  // line, the surplus is ignored.
  EXPECT_EQ(fill_template("{} and {}", {"one"}), "one and {}");
  EXPECT_EQ(fill_template("no holes", {"x"}), "no holes");
  // Only "{}" without a space is a hole, so "{ }" uses up no value.
  EXPECT_EQ(fill_template("{ } {}", {"x"}), "{ } x");
}

}  // namespace
