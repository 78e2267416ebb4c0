/*
 * Checks how a coding session is turned into the text sent for skill extraction. One message
 * becomes at most one transcript line, the lines are joined and capped, and the result follows a
 * fixed prompt. The limits count characters, not bytes, so the samples with multi-byte characters
 * would expose a cut made by bytes.
 */
#include "ai/skills/prompt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ormelk::ai {
namespace skill_prompt_test {

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SkillTranscriptLine, FormsAndCutsByCharacters) {
  const std::string e3 = "\xE2\x82\xAC";  // one character of three bytes
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    std::int64_t seq;
    std::string role;
    O content, tool, type;
    // No value means that the role yields no line at all, which differs from a line with empty
    // content such as "[2] A: ".
    O line;
  } cases[] = {
      {"user text", 1, "user", "hello", {}, {}, "[1] U: hello"},
      {"assistant, no content", 2, "assistant", {}, {}, {}, "[2] A: "},
      {"system gives none", 3, "system", "x", {}, {}, {}},
      {"role compared exactly", 4, "User", "x", {}, {}, {}},
      {"tool use hides content", 7, "assistant", "secret", "Read", "use", "[7] A \u2192 Read"},
      {"tool result, no content", 8, "user", {}, "Read", "result", "[8] U \u2190 Read "},
      {"tool result 100 kept", 9, "user", repeat("r", 100), "Bash", "result",
       "[9] U \u2190 Bash " + repeat("r", 100)},
      {"tool result 101 cut", 10, "user", repeat("r", 101), "Bash", "result",
       "[10] U \u2190 Bash " + repeat("r", 100) + "..."},
      {"use without tool name is plain", 11, "assistant", "text", {}, "use", "[11] A: text"},
      {"tool name without type is plain", 12, "assistant", "text", "Read", {}, "[12] A: text"},
      {"other tool type is plain", 13, "assistant", "text", "Read", "Use", "[13] A: text"},
      {"200 characters kept", 14, "user", repeat("a", 200), {}, {}, "[14] U: " + repeat("a", 200)},
      {"201 characters cut",
       15,
       "user",
       repeat("a", 201),
       {},
       {},
       "[15] U: " + repeat("a", 200) + "..."},
      {"200 three-byte characters kept",
       16,
       "user",
       repeat(e3, 200),
       {},
       {},
       "[16] U: " + repeat(e3, 200)},
      {"201 three-byte characters cut whole",
       17,
       "user",
       repeat(e3, 201),
       {},
       {},
       "[17] U: " + repeat(e3, 200) + "..."},
  };
  // The tool form needs both a tool name and a type of exactly "use" or "result". Otherwise the
  // plain form is expected, with a cut after 200 characters instead of 100.
  for (const auto& c : cases) {
    EXPECT_EQ(skill_transcript_line(c.seq, c.role, c.content, c.tool, c.type), c.line) << c.name;
  }
}

TEST(SkillTranscript, JoinsLinesAndCutsPastOneHundredThousandCharacters) {
  SkillTranscript two;
  two.add("[1] U: a");
  two.add("[2] A: b");
  // Read before finish(), which is called on a moved object and so may consume it.
  EXPECT_EQ(two.lines(), 2u);
  EXPECT_EQ(std::move(two).finish(), "[1] U: a\n[2] A: b");

  // 1000 lines of 99 two-byte characters and a line feed: exactly 100000
  // characters without the last line feed, then one more.
  const std::string e2 = "\xC3\xA9";
  SkillTranscript exact;
  for (int i = 0; i < 1000; ++i) exact.add(repeat(e2, i == 999 ? 100 : 99));
  const std::string whole = std::move(exact).finish();
  // The characters number 999 * 99 + 100 = 99,001 at two bytes each, and the 999 line feeds take
  // one byte each: 199,001 bytes for 100,000 characters.
  EXPECT_EQ(whole.size(), 2u * 99'001 + 999);
  EXPECT_EQ(whole.find("[Content truncated]"), std::string::npos);

  SkillTranscript over;
  // One character more than above, 100,001 in total, so the cut drops just that one and appends
  // the marker.
  for (int i = 0; i < 1000; ++i) over.add(repeat(e2, i == 999 ? 101 : 99));
  const std::string cut = std::move(over).finish();
  EXPECT_EQ(cut.substr(0, whole.size()), whole);
  EXPECT_EQ(cut.substr(whole.size()), "...\n[Content truncated]");

  // Lines beyond what the cut keeps are still counted.
  SkillTranscript many;
  for (int i = 0; i < 5000; ++i) many.add(repeat("x", 200));
  EXPECT_EQ(many.lines(), 5000u);
  // Uncut, the text would have 5000 * 200 + 4999 = 1,004,999 characters. The marker "...\n[Content
  // truncated]" adds 3 + 1 + 19 = 23.
  EXPECT_EQ(std::move(many).finish().size(), 100000u + 23);
}

TEST(SkillPrompt, FixedTextThenTranscript) {
  // Size and line feed count pin the wording, so an edit of the prompt text has to update these
  // numbers too.
  EXPECT_EQ(kSkillExtractionPrompt.size(), 1367u);
  EXPECT_EQ(std::count(kSkillExtractionPrompt.begin(), kSkillExtractionPrompt.end(), '\n'), 38);
  const std::string prompt = build_skill_prompt("[1] U: go");
  EXPECT_TRUE(prompt.starts_with("Analyze this coding session and identify 1-3 SIGNIFICANT"));
  EXPECT_TRUE(
      prompt.ends_with("Output ONLY valid JSON, no markdown or explanation.\n\nSession:\n"
                       "[1] U: go"));
}

}  // namespace skill_prompt_test
}  // namespace ormelk::ai
