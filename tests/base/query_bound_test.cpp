// The bound on a search query: the word count, the byte length, and the
// cuts at word and character boundaries.
#include "base/query_bound.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ormelk::base::bound_query;
using ormelk::base::kMaxQueryBytes;
using ormelk::base::kMaxQueryWords;

// `count` words "w0 w1 …" joined by `gap`.
std::string words(std::size_t count, const std::string& gap = " ") {
  // No gap follows the last word, and a count of 0 gives an empty text, so the result can be
  // compared byte for byte with a cut that drops the separator.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += gap;
    out += "w" + std::to_string(i);
  }
  return out;
}

// A query over a bound loses its tail together with the white space before it, while one within
// both bounds comes back unchanged, outer white space included. In the white-space row the byte
// limit falls after two of the three spaces, and the two that fit are dropped as well.
TEST(QueryBound, CutsToTheWordAndByteBounds) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string nbsp = "\xC2\xA0";      // Unicode White_Space
  struct Case {
    const char* name;
    std::string query;
    std::string bounded;
  };
  // In the last row the two invalid bytes before the space count as one word, which leaves room
  // for kMaxQueryWords - 1 more.
  const Case cases[] = {
      {"empty", "", ""},
      {"within the bound, white space kept", "  alpha  beta \n", "  alpha  beta \n"},
      {"exactly the words", words(kMaxQueryWords), words(kMaxQueryWords)},
      {"one word too many", words(kMaxQueryWords + 1), words(kMaxQueryWords)},
      {"a pasted thousand words", words(1000) + "\n", words(kMaxQueryWords)},
      {"any Unicode white space separates", words(100, nbsp), words(kMaxQueryWords, nbsp)},
      {"exactly the bytes", std::string(kMaxQueryBytes, 'a'), std::string(kMaxQueryBytes, 'a')},
      {"one long word is cut on a character", std::string(kMaxQueryBytes - 1, 'a') + euro + "b",
       std::string(kMaxQueryBytes - 1, 'a')},
      {"the word the byte bound splits is left out", "alpha " + std::string(kMaxQueryBytes, 'b'),
       "alpha"},
      {"the byte bound on white space", std::string(kMaxQueryBytes - 2, 'a') + "   b",
       std::string(kMaxQueryBytes - 2, 'a')},
      {"bytes that are not UTF-8 are word bytes", "\xFF\xFE " + words(kMaxQueryWords),
       "\xFF\xFE " + words(kMaxQueryWords - 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(bound_query(c.query)), c.bounded) << c.name;
    EXPECT_LE(bound_query(c.query).size(), kMaxQueryBytes) << c.name;
  }
}

TEST(QueryBound, APastedParagraphKeepsItsWords) {
  // A paragraph of ordinary prose: 63 words, 342 bytes.
  std::string paragraph;
  // Each pass adds 7 words and 38 bytes; the final space stays because nothing is cut.
  for (int i = 0; i < 9; ++i) paragraph += "The parser keeps every line it reads. ";
  EXPECT_EQ(bound_query(paragraph), paragraph);
}

}  // namespace
