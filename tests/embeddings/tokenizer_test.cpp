// The tokenizer on the generated model's "tokenizer.json": a table of texts
// and the tokens they become, the file's truncation and padding, the Split
// pre-tokeniser's behaviours and the refusal of unknown component types.
#include <gtest/gtest.h>

#include "embeddings/tokenizer.hpp"
#include "support/tiny_bert.hpp"

namespace ormelk::embeddings {
namespace {

using nlohmann::json;
using testing::TinyBert;
using testing::TinyBertOptions;

// Spells the ids out through the fixture's vocabulary, so expectations can be read as text.
// Special tokens and pads are kept, and an id outside the vocabulary throws from at().
std::string tokens_of(const TinyBert& bert, const Encoding& encoding) {
  std::string out;
  for (std::uint32_t id : encoding.ids) {
    if (!out.empty()) out += ' ';
    out += bert.vocab.at(id);
  }
  return out;
}

// Encodes a batch of one, so padding to the longest in the batch has no longer neighbour to
// follow. Tests of that padding call encode_batch themselves.
Encoding encode(const Tokenizer& tokenizer, std::string_view text) {
  return tokenizer.encode_batch({text}).front();
}

using namespace std::string_view_literals;

// The text is a view because one row has a zero byte in the middle; its sv literal keeps what
// follows, where a plain C string would end.
struct Case {
  std::string_view text;
  const char* tokens;
};

// Empty text still yields the two special tokens. "İ" lower-cases to i plus a combining dot, which
// goes with the accents, while "ß" has no accent to strip and stays. "cats" splits and "dogs" does
// not because the pieces depend on which whole words the vocabulary holds. A [SEP] typed in the
// text gives the same token as the one added at the end, but "[sep]" is plain text and falls apart
// into punctuation and a word.
const Case kCases[] = {
    {"", "[CLS] [SEP]"},
    {"Hello, World!", "[CLS] hello , world ! [SEP]"},
    // Accents are stripped because lower-casing is on and strip_accents is null.
    {"Café Naïve RÉSUMÉ Élan", "[CLS] cafe naive resume elan [SEP]"},
    {"İ", "[CLS] i [SEP]"},
    {"STRASSE Straße", "[CLS] strasse straße [SEP]"},
    {"Σ", "[CLS] σ [SEP]"},
    // Every CJK ideograph is a word of its own, with or without spaces.
    {"中文字", "[CLS] 中 文 字 [SEP]"},
    {"hello中文", "[CLS] hello 中 文 [SEP]"},
    // ASCII symbols count as punctuation, and so does Unicode's P*.
    {"$x+4", "[CLS] $ x + 4 [SEP]"},
    {"¿hello?", "[CLS] ¿ hello ? [SEP]"},
    {"(the) \"cat\" -'dog'", "[CLS] ( the ) \" cat \" - ' dog ' [SEP]"},
    // WordPiece: longest pieces from the left, "##" on the later ones.
    {"unaffable", "[CLS] un ##aff ##able [SEP]"},
    {"cats dogs running", "[CLS] cat ##s dogs run ##ning [SEP]"},
    {"embedding", "[CLS] embedding [SEP]"},
    // A word with an uncovered rest is unknown as a whole.
    {"xyz", "[CLS] [UNK] [SEP]"},
    // 12 characters are still split, 13 are over the limit.
    {"aaaaaaaaaaaa", "[CLS] a ##a ##a ##a ##a ##a ##a ##a ##a ##a ##a ##a [SEP]"},
    {"aaaaaaaaaaaaa", "[CLS] [UNK] [SEP]"},
    // Special tokens are matched in the raw text, before lower-casing.
    {"hello [SEP] world", "[CLS] hello [SEP] world [SEP]"},
    {"hello[SEP]world", "[CLS] hello [SEP] world [SEP]"},
    {"[MASK]", "[CLS] [MASK] [SEP]"},
    {"hello [sep] world", "[CLS] hello [ sep ] world [SEP]"},
    // Control and format characters go, white space of any kind separates.
    {"hel\u200blo\0\tworld\v\x7f"sv, "[CLS] hello world [SEP]"},
    {"hello\u00a0world\u3000cat\r\n", "[CLS] hello world cat [SEP]"},
};

TEST(Tokenizer, CaseTable) {
  const TinyBert bert = testing::make_tiny_bert();
  auto tokenizer = Tokenizer::parse(bert.tokenizer.dump());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Encoding encoding = encode(*tokenizer, c.text);
    EXPECT_EQ(tokens_of(bert, encoding), c.tokens);
    // The expected vectors take their length from the ids, so this also checks that the three
    // arrays are equally long. All ones in the mask means that nothing was padded.
    EXPECT_EQ(encoding.type_ids, std::vector<std::uint32_t>(encoding.ids.size(), 0));
    EXPECT_EQ(encoding.attention_mask, std::vector<std::uint32_t>(encoding.ids.size(), 1));
  }
}

// The two bad bytes must vanish without separating what surrounds them: "hel" and "lo" join to the
// single token hello.
TEST(Tokenizer, InvalidUtf8IsReplacedAndDropped) {
  const TinyBert bert = testing::make_tiny_bert();
  auto tokenizer = Tokenizer::parse(bert.tokenizer.dump());
  EXPECT_EQ(tokens_of(bert, encode(*tokenizer, "hel\xff\xfelo")), "[CLS] hello [SEP]");
}

// A limit of 6 leaves 4 places beside [CLS] and [SEP], so of six words the first four remain. "the
// cat" needs 4 places in total and passes unchanged.
TEST(Tokenizer, TruncationCountsTheSpecialTokens) {
  TinyBertOptions options;
  options.truncation = 6;
  const TinyBert bert = testing::make_tiny_bert(options);
  auto tokenizer = Tokenizer::parse(bert.tokenizer.dump());
  EXPECT_EQ(tokens_of(bert, encode(*tokenizer, "the cat sat on the mat")),
            "[CLS] the cat sat on [SEP]");
  EXPECT_EQ(tokens_of(bert, encode(*tokenizer, "the cat")), "[CLS] the cat [SEP]");
}

// Of the 4 places two go to the special tokens, and the other two hold the last words of the text.
// The special tokens are put around what is left and are not cut themselves.
TEST(Tokenizer, LeftTruncationKeepsTheEnd) {
  TinyBert bert = testing::make_tiny_bert();
  bert.tokenizer["truncation"] = {
      {"direction", "Left"}, {"max_length", 4}, {"strategy", "LongestFirst"}, {"stride", 0}};
  auto tokenizer = Tokenizer::parse(bert.tokenizer.dump());
  EXPECT_EQ(tokens_of(bert, encode(*tokenizer, "the cat sat on the mat")), "[CLS] the mat [SEP]");
}

// "hello" makes 3 tokens and gets 3 pads, with mask 0 on the pads alone. The long text is cut to
// exactly 6, which leaves nothing to pad, so its mask is all ones.
TEST(Tokenizer, FixedPaddingMasksThePads) {
  TinyBertOptions options;
  options.padding_fixed = 6;
  options.truncation = 6;
  const TinyBert bert = testing::make_tiny_bert(options);
  auto tokenizer = Tokenizer::parse(bert.tokenizer.dump());
  Encoding short_text = encode(*tokenizer, "hello");
  EXPECT_EQ(tokens_of(bert, short_text), "[CLS] hello [SEP] [PAD] [PAD] [PAD]");
  EXPECT_EQ(short_text.attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 0, 0, 0}));
  Encoding long_text = encode(*tokenizer, "the cat sat on the mat");
  EXPECT_EQ(long_text.ids.size(), 6u);
  EXPECT_EQ(long_text.attention_mask, std::vector<std::uint32_t>(6, 1));
}

// Padding depends on the whole batch here: "hello" has 3 tokens and gets 5 pads, "the cat sat" has
// 5 and gets 3. With the direction Left the pads come before [CLS].
TEST(Tokenizer, BatchLongestPaddingWithAMultiple) {
  TinyBert bert = testing::make_tiny_bert();
  bert.tokenizer["padding"] = {{"strategy", "BatchLongest"},
                               {"direction", "Left"},
                               {"pad_to_multiple_of", 4},
                               {"pad_id", 0},
                               {"pad_type_id", 1}};
  auto tokenizer = Tokenizer::parse(bert.tokenizer.dump());
  auto batch = tokenizer->encode_batch({"hello", "the cat sat"});
  // The longest has 5 tokens; the next multiple of 4 is 8.
  EXPECT_EQ(tokens_of(bert, batch[0]), "[PAD] [PAD] [PAD] [PAD] [PAD] [CLS] hello [SEP]");
  // A pad type of 1 makes the pads' type ids distinguishable from the 0 of the text.
  EXPECT_EQ(batch[0].type_ids, (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(tokens_of(bert, batch[1]), "[PAD] [PAD] [PAD] [CLS] the cat sat [SEP]");
}

// "normalized" makes the match run on lower-cased text, so <EXTRA> finds <extra>, and "lstrip"
// takes in the two spaces before it. In "cat<extra>" the letter just before rules the match out,
// and the text then goes the ordinary way: two punctuation marks around a word the vocabulary does
// not cover.
TEST(Tokenizer, AddedTokenOptions) {
  TinyBert bert = testing::make_tiny_bert();
  bert.tokenizer["added_tokens"].push_back({{"id", bert.id("<extra>")},
                                            {"content", "<extra>"},
                                            {"single_word", true},
                                            {"lstrip", true},
                                            {"rstrip", false},
                                            {"normalized", true},
                                            {"special", false}});
  auto tokenizer = Tokenizer::parse(bert.tokenizer.dump());
  EXPECT_EQ(tokens_of(bert, encode(*tokenizer, "cat  <EXTRA> dog")), "[CLS] cat <extra> dog [SEP]");
  // single_word: not inside a word.
  EXPECT_EQ(tokens_of(bert, encode(*tokenizer, "cat<extra>")), "[CLS] cat < [UNK] > [SEP]");
}

std::vector<std::string> split_words(const SplitPreTokenizer& split, std::u32string_view text) {
  std::vector<std::string> words;
  split.split(text, words);
  return words;
}

// The text has a single and a double dash, and the double one tells the behaviours apart. Removed
// leaves no empty word between the two dashes. MergedWithPrevious gives the first to "cat" and
// leaves the second alone; MergedWithNext leaves the first alone and gives the second to "sat".
// Contiguous joins them into one piece.
TEST(SplitPreTokenizer, Behaviours) {
  using B = SplitPreTokenizer::Behavior;
  using W = std::vector<std::string>;
  struct Row {
    B behavior;
    W words;
  } rows[] = {
      {B::Removed, W{"the", "cat", "sat"}},
      {B::Isolated, W{"the", "-", "cat", "-", "-", "sat"}},
      {B::MergedWithPrevious, W{"the-", "cat-", "-", "sat"}},
      {B::MergedWithNext, W{"the", "-cat", "-", "-sat"}},
      {B::Contiguous, W{"the", "-", "cat", "--", "sat"}},
  };
  for (const Row& row : rows) {
    // The second argument chooses between literal and regular expression, the last one inverts the
    // match. A dash means itself in both forms, so the two paths must give the same words.
    SplitPreTokenizer literal("-", false, row.behavior, false);
    EXPECT_EQ(split_words(literal, U"the-cat--sat"), row.words);
    SplitPreTokenizer regex("-", true, row.behavior, false);
    EXPECT_EQ(split_words(regex, U"the-cat--sat"), row.words);
  }
  // Inverting turns the text between matches into the delimiter: "\w+" matches ab and cd, and ", "
  // is what gets removed.
  SplitPreTokenizer inverted("\\w+", true, B::Removed, true);
  EXPECT_EQ(split_words(inverted, U"ab, cd"), (W{"ab", "cd"}));
  // Letters of different scripts form one run under \p{L}, so 中文 stays whole, unlike in the case
  // table, where ideographs are separated.
  SplitPreTokenizer unicode("\\p{L}+", true, B::Isolated, false);
  EXPECT_EQ(split_words(unicode, U"Grüße 中文!"), (W{"Grüße", " ", "中文", "!"}));
  // "x*" also matches the empty string at "a" and "b". Such matches must neither produce empty
  // words nor keep the scan from reaching "xx".
  SplitPreTokenizer empty_matches("x*", true, B::Removed, false);
  EXPECT_EQ(split_words(empty_matches, U"axxb"), (W{"a", "b"}));
}

// The Split entry replaces the fixture's own pre-tokeniser. Its "\s+" takes the double space as
// one match, so no empty word arises between "the" and "cat,".
TEST(Tokenizer, SplitPreTokenizerFromTheFile) {
  TinyBert bert = testing::make_tiny_bert();
  bert.tokenizer["pre_tokenizer"] = {{"type", "Split"},
                                     {"pattern", {{"Regex", "\\s+"}}},
                                     {"behavior", "Removed"},
                                     {"invert", false}};
  auto tokenizer = Tokenizer::parse(bert.tokenizer.dump());
  // No punctuation splitting: "cat," is one word and has no cover.
  EXPECT_EQ(tokens_of(bert, encode(*tokenizer, "the  cat, dog")), "[CLS] the [UNK] dog [SEP]");
}

TEST(Tokenizer, RefusesUnknownComponentsAndBrokenFiles) {
  struct Change {
    // Serves both as the trace label and as the text that must occur in the error message, so
    // rewording a message means changing its row.
    const char* what;
    void (*apply)(json&);
  } changes[] = {
      {"unknown normalizer type",
       [](json& t) {
         t["normalizer"] = {{"type", "NFC"}};
       }},
      {"unknown pre_tokenizer type",
       [](json& t) {
         t["pre_tokenizer"] = {{"type", "Whitespace"}};
       }},
      {"unknown post_processor type",
       [](json& t) {
         t["post_processor"] = {{"type", "RobertaProcessing"}};
       }},
      {"unknown model type", [](json& t) { t["model"]["type"] = "BPE"; }},
      {"Missing [NOPE]", [](json& t) { t["model"]["unk_token"] = "[NOPE]"; }},
      {"invalid Split pattern",
       [](json& t) {
         t["pre_tokenizer"] = {{"type", "Split"},
                               {"pattern", {{"Regex", "("}}},
                               {"behavior", "Isolated"},
                               {"invert", false}};
       }},
      {"missing special token",
       [](json& t) { t["post_processor"]["special_tokens"].erase("[SEP]"); }},
      {"unknown padding strategy",
       [](json& t) {
         t["padding"] = {{"strategy", "Longest"}};
       }},
      {"vocab id", [](json& t) { t["model"]["vocab"]["cat"] = -3; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // A new copy for each change, so that one row's damage does not carry over to the next.
    json file = testing::make_tiny_bert().tokenizer;
    change.apply(file);
    try {
      Tokenizer::parse(file.dump());
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(change.what), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(Tokenizer::parse("{not json"), std::runtime_error);
  // Valid JSON, but an array where the tokenizer file needs an object.
  EXPECT_THROW(Tokenizer::parse("[]"), std::runtime_error);
}

}  // namespace
}  // namespace ormelk::embeddings
