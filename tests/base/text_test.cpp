/*
 * Checks UTF-8 validation, replacement of ill-formed bytes, cutting by bytes and by characters,
 * and path conversion. Most tests are tables of inputs with exact expected results, while a sweep
 * over mixed text checks general properties. Results are cross-checked: the output of the lossy
 * conversion, and what a byte cut leaves of valid text, must pass is_valid_utf8.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ormelk::base::cut_bytes;
using ormelk::base::cut_chars;
using ormelk::base::is_valid_utf8;
using ormelk::base::path_to_text;
using ormelk::base::to_utf8_lossy;

const std::string kFffd = "\xEF\xBF\xBD";

// One replacement stands for the longest start of a character that was still well formed. F0 9F 98
// is such a start and gives one; ED cannot be followed by A0, so ED A0 80 gives three.
TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\x80z", false, "a" + r + "z"},                // stray continuation
      {"\xC0\x80", false, r + r},                      // overlong lead never valid
      {"\xE0\x80\x80", false, r + r + r},              // overlong 3-byte
      {"\xED\xA0\x80", false, r + r + r},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false, r + r + r + r},      // above U+10FFFF
      {"\xF0\x9F\x98", false, r},                      // truncated: one subpart
      {"\xF0\x9F\x98z", false, r + "z"},
      {"\xE2\x82", false, r},
      {"\xE2\x82\xE2\x82\xAC", false, r + "\xE2\x82\xAC"},
      {"\xFF\xFE", false, r + r},
      {"x\xF5\x80", false, "x" + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(to_utf8_lossy(c.input), c.lossy);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.input)));
  }
}

TEST(Utf8, CutBytesEndsOnCharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  // With "ab" and a euro sign at bytes 2 to 4, a limit of 4 falls inside the sign and the cut
  // moves back to 2. Stray continuation bytes belong to no character, so there the cut stays at
  // the limit.
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"", 0, ""},
      {"ab" + euro, 4, "ab"},  // the euro sign would cross the limit
      {"ab" + euro, 5, "ab" + euro},
      {"ab" + euro + "c", 5, "ab" + euro},
      {euro, 2, ""},  // the first character already crosses
      {"a\xF0\x9F\x98\x80", 4, "a"},
      {"a\xF0\x9F\x98\x80", 5, "a\xF0\x9F\x98\x80"},
      {"ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80"},  // stray continuation bytes cut at the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max));
    EXPECT_EQ(cut_bytes(c.text, c.max), c.expected);
  }
}

TEST(Utf8, CutBytesOnEveryLimitOfMixedText) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  // The text has 11 bytes, so the limits run from 0 to 12, one past its end, and fall on each
  // position inside a multi-byte character.
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    const auto cut = cut_bytes(text, max);
    EXPECT_LE(cut.size(), max);
    EXPECT_TRUE(is_valid_utf8(cut)) << max;
    EXPECT_EQ(text.substr(0, cut.size()), cut);
  }
}

// n counts code points, not bytes: 2 keeps five bytes, a two-byte and a three-byte character. An n
// beyond the end returns the whole text.
TEST(Utf8, CutCharsCountsCodePoints) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", 0, ""},
      {"hello", 2, "he"},
      {"hello", 9, "hello"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 2, "\xC3\xA9\xE2\x82\xAC"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xE2\x82x", 1, "\xE2\x82"},  // an ill-formed subpart counts as one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(cut_chars(c.text, c.n), c.expected);
  }
}

TEST(Utf8, PathToTextIsLossy) {
  EXPECT_EQ(path_to_text("/home/u/caf\xC3\xA9.jsonl"), "/home/u/caf\xC3\xA9.jsonl");
  // The literal is split because a hex escape takes in as many hex digits as follow it; joined,
  // the b would become part of the escape.
  EXPECT_EQ(path_to_text("/tmp/a\xFF"
                         "b"),
            "/tmp/a" + kFffd + "b");
  EXPECT_EQ(path_to_text(std::filesystem::path()), "");
}

}  // namespace

namespace {

// The position is the byte offset where the bad sequence starts, not where it breaks off: C3 A9 E2
// 82 gives 2, the offset of E2.
TEST(Utf8, FirstInvalidPosition) {
  using ormelk::base::first_invalid_utf8;
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt}, {"caf\xC3\xA9", std::nullopt}, {"ab\x80", 2},
      {"caf\xC3", 3},     {"\xC3\xA9\xE2\x82", 2},       {"x\xED\xA0\x80", 1},
  };
  for (const auto& [text, pos] : cases) EXPECT_EQ(first_invalid_utf8(text), pos) << text;
}

}  // namespace
