// Previews, cuts and timestamps.

#include <gtest/gtest.h>

#include <string>

#include "parser/text.hpp"
#include "parser/timestamp.hpp"

namespace ormelk::parser {
namespace {

// Checks the parser's text helpers and its timestamp reader by comparing results with fixed
// expectations. The truncation, preview and timestamp tests walk tables of cases and print the
// input when one fails, while the others state their cases singly. No state is shared, so the
// tests can run in any order. Multibyte characters are written as byte escapes because limits and
// offsets count bytes.
TEST(TruncateBytes, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9..."},
      {"\xc3\xa9\xc3\xa9", 1, "..."},
      {"\xc3\xa9\xc3\xa9", 4, "\xc3\xa9\xc3\xa9"},
      {"a\xe2\x82\xac", 3, "a..."},
      {"", 0, ""},
      {std::string(100, 'x'), 80, std::string(80, 'x') + "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_bytes_with_ellipsis(c.text, c.limit), c.expected) << c.text;
  }
}

// Whitespace runs, Unicode spaces included, become one space and vanish at the ends;
// number-and-arrow prefixes go at the start of each line, not in mid-line.
TEST(ContentPreview, CollapsesStripsAndCuts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: an unsplit
  // "\x83b" would be read as one escape.
  const Case cases[] = {
      {"     1\xe2\x86\x92int a;\n    22\xe2\x86\x92int b;", "int a; int b;"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {" \t\n\r\xc2\xa0\xe3\x80\x80 ", ""},
      {"a\xe2\x80\x83"
       "b\xe2\x80\xa8"
       "c",
       "a b c"},
      {std::string(250, 'q'), std::string(200, 'q') + "..."},
      {"12\xe2\x86\x92 not at start 3\xe2\x86\x92", "not at start 3\xe2\x86\x92"},
      {"\x1b"
       "5\xe2\x86\x92x",
       "x"},
      {"\xd9\xa3\xe2\x86\x92"
       "arabic digit",
       "arabic digit"},
      {"\xe2\x86\x92no digits", "\xe2\x86\x92no digits"},
  };
  for (const Case& c : cases) EXPECT_EQ(make_content_preview(c.text), c.expected) << c.text;
}

TEST(ContentPreview, LongTextsKeepOnlyTheirHead) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "  word\n";
  // Builds the longest run of whole words within 200 bytes: 40 words and 39 spaces make 199.
  std::string expected;
  while (expected.size() + 5 <= 200) expected += expected.empty() ? "word" : " word";
  const std::string preview = make_content_preview(text);
  // 200 bytes of text plus the three dots; byte 200 is the space after the 40th word, which
  // expected leaves out.
  EXPECT_EQ(preview.size(), 203u);
  EXPECT_EQ(preview.substr(0, expected.size()), expected);
  EXPECT_TRUE(preview.ends_with("..."));
}

TEST(StripLineNumbers, OnlyALeadingNumberAndArrow) {
  EXPECT_EQ(strip_line_numbers("  7\xe2\x86\x92"
                               "code"),
            "code");
  EXPECT_EQ(strip_line_numbers("7\xe2\x86\x92"), "");
  EXPECT_EQ(strip_line_numbers("x7\xe2\x86\x92"
                               "code"),
            "x7\xe2\x86\x92"
            "code");
  // Without a digit before the arrow, even the leading spaces must stay.
  EXPECT_EQ(strip_line_numbers("  \xe2\x86\x92"), "  \xe2\x86\x92");
}

TEST(Utf8, FirstInvalidByte) {
  EXPECT_EQ(first_invalid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(first_invalid_utf8("ab\xff"), 2u);
  // The offset is where the broken character starts, not where the text ends.
  EXPECT_EQ(first_invalid_utf8("ab\xe2\x82"), 2u);        // cut inside a character
  EXPECT_EQ(first_invalid_utf8("\xc0\xaf"), 0u);          // overlong
  EXPECT_EQ(first_invalid_utf8("x\xed\xa0\x80"), 1u);     // surrogate
  EXPECT_EQ(first_invalid_utf8("\xf4\x90\x80\x80"), 0u);  // beyond U+10FFFF
}

TEST(Rfc3339, ReadsDateTimes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Fractions are cut to milliseconds, not rounded: 1.9999 s gives 1999. Times before the epoch
  // are negative: 250 ms into its last second gives -750.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.9999Z", 1999},
      {"1970-01-01t00:00:00.5z", 500},
      {"1970-01-01 01:00:00+01:00", 0},
      {"1969-12-31T23:59:59.250-00:00", -750},
      {"2026-02-12T16:02:25.284Z", 1770912145284},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-02-12T16:02:25", std::nullopt},
      {"2026-02-12T16:02:25.Z", std::nullopt},
      {"2026-02-12T24:00:00Z", std::nullopt},
      {"2026-02-12T16:02:25+0100", std::nullopt},
      {"2026-02-12T16:02:25Zx", std::nullopt},
      {"2026-2-12T16:02:25Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_unix_millis(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace ormelk::parser
