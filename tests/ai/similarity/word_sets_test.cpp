#include "ai/similarity/word_sets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ormelk::ai::jaccard_similarity;
using ormelk::ai::memory_similarity;
using ormelk::ai::text_similarity;
using ormelk::ai::tokenize_words;
using Tokens = std::vector<std::string>;

TEST(Tokenize, SampleTexts) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"Running the tests, quickly!", {"runn", "the", "test", "quick"}},
      {"class glass goes used needs reading ring thing only early is this has",
       {"clas", "glas", "go", "us", "need", "read", "ring", "th", "only", "ear", "is", "thi",
        "has"}},
      {"Uses SQLite's WAL-mode", {"us", "sqlite", "wal", "mode"}},
      {"don't stop-gap snake_case", {"don", "stop", "gap", "snake", "case"}},
      {"I am ok", {"am", "ok"}},
      {"e \xC3\xA9", {"\xC3\xA9"}},  // é has 2 bytes
      {"数据库连接", {"数据", "据库", "库连", "连接"}},
      {"db连接test", {"db", "连接", "test"}},
      {"Open API 설정", {"open", "api", "설정"}},
      {"ΣΑΣ", {"σας"}},             // final sigma at the end of the word
      {"ΣΑΣΑ ΣΑ", {"σασα", "σα"}},  // medial sigma stays σ
      {"a 库 b", {"库"}},           // a lone CJK character
      {"", {}},
      {"- , !", {}},
      {"x1 42 ２３", {"x1", "42", "２３"}},  // fullwidth digits are Nd
      {"café’s", {"café"}},                  // the right quote ends the word; the lone s is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize_words(c.text), c.tokens);
  }
}

TEST(Tokenize, StemmingCountsBytesNotCharacters) {
  // "éés" has 5 bytes, so the "s" rule applies; "és" has 3 and stays.
  EXPECT_EQ(tokenize_words("\xC3\xA9\xC3\xA9s \xC3\xA9s"),
            (Tokens{"\xC3\xA9\xC3\xA9", "\xC3\xA9s"}));
  // "éing" has 5 bytes: the "ing" rule applies and leaves "é".
  EXPECT_EQ(tokenize_words("\xC3\xA9ing"), (Tokens{"\xC3\xA9"}));
}

TEST(Jaccard, SetsOfTokens) {
  EXPECT_DOUBLE_EQ(jaccard_similarity({"a", "b"}, {"b", "c"}), 1.0 / 3.0);
  EXPECT_EQ(jaccard_similarity({}, {}), 1.0);
  EXPECT_EQ(jaccard_similarity({}, {"a"}), 0.0);
  EXPECT_EQ(jaccard_similarity({"a"}, {}), 0.0);
  EXPECT_DOUBLE_EQ(jaccard_similarity({"a", "a", "b"}, {"b", "c", "c"}), 1.0 / 3.0);
}

TEST(WeightedSimilarity, WorkedExamples) {
  const double sqlite =
      memory_similarity("Use SQLite WAL mode", "Enable write-ahead logging for the database",
                        "Using SQLite WAL mode", "Write-ahead logging is enabled for the database");
  EXPECT_EQ(sqlite, 3.0 / 5.0 * 0.6 + 6.0 / 9.0 * 0.4);
  EXPECT_LT(sqlite, 0.65);

  // One-letter titles and empty contents tokenise to nothing: equal.
  EXPECT_EQ(memory_similarity("x", "", "y", ""), 1.0);
  EXPECT_EQ(memory_similarity("Same title", "same body", "Same title", "same body"), 1.0);

  const auto skills = [](double threshold) {
    return text_similarity("Run tests", "Run the test suite before committing", "Running tests",
                           "Run the whole test suite before each commit", threshold);
  };
  EXPECT_FALSE(skills(0.8));
  EXPECT_TRUE(skills(0.4));
  EXPECT_TRUE(skills(1.0 / 3.0 * 0.3 + 5.0 / 9.0 * 0.7));  // equality passes
  EXPECT_TRUE(text_similarity("a b", "c d", "a b", "c d", 1.0));
}

}  // namespace
