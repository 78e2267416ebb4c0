// Decoding the AI tool's replies to the two marker passes.
#include <gtest/gtest.h>

#include "ai/markers/replies.hpp"

namespace {

using namespace ormelk::ai;

using Lists = std::array<std::vector<std::int32_t>, kMarkerTypeCount>;

TEST(MarkerReplies, Phase1Decoding) {
  struct Case {
    std::string reply;
    // The lists stand in the order breakthrough, ship, decision, bug, stuck, so a bug list lands
    // in the fourth place.
    std::optional<Lists> expected;  // nullopt: "Failed to parse JSON: ..."
  };
  // Unknown fields are skipped whatever they hold, but a known type must be a list of whole
  // numbers within 32 signed bits: 2147483647 passes, 2147483648 and 3.0 do not. Repeated and
  // negative numbers pass through, since checking them against the messages sent is left to the
  // detection run.
  const Case cases[] = {
      {R"({"markers":{"bug":[12,40]}})", Lists{{{}, {}, {}, {12, 40}, {}}}},
      {R"({"note":[1,{"x":null}],"markers":{"bug":[12],"other":"skip"}})",
       Lists{{{}, {}, {}, {12}, {}}}},
      {" \t\r\n{\"markers\":{}}\n ", Lists{}},
      {R"({"markers":{"breakthrough":[1,1],"ship":[-1],"decision":[2147483647],"stuck":[-2147483648]}})",
       Lists{{{1, 1}, {-1}, {2147483647}, {}, {-2147483648}}}},
      {R"({"bug":[12]})", std::nullopt},
      {R"({"markers":{"ship":[3.0]}})", std::nullopt},
      {R"({"markers":{"ship":[2147483648]}})", std::nullopt},
      {R"({"markers":{"ship":[-2147483649]}})", std::nullopt},
      {R"({"markers":{"ship":["3"]}})", std::nullopt},
      {R"({"markers":{"ship":[true]}})", std::nullopt},
      {R"({"markers":{"ship":[null]}})", std::nullopt},
      {R"({"markers":{"ship":null}})", std::nullopt},
      {R"({"markers":{"ship":[[1]]}})", std::nullopt},
      {R"({"markers":null})", std::nullopt},
      {R"({"markers":{"bug":[1],"bug":[2]}})", std::nullopt},
      {R"({"markers":{},"markers":{}})", std::nullopt},
      {R"({"markers":{}} x)", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      // Fenced blocks: prose around them is ignored, only the first is read.
      {"Here you go:\n```json\n{\"markers\":\n{\"ship\":[3]}}\n```\nmore ```json\n{}\n```",
       Lists{{{}, {3}, {}, {}, {}}}},
      {"```\r\n{\"markers\":{\"stuck\":[4]}}\r\n```", Lists{{{}, {}, {}, {}, {4}}}},
      {"text\n```json\n{\"markers\":{\"bug\":[5]}}", Lists{{{}, {}, {}, {5}, {}}}},  // unclosed
      {"  ```json\n{\"markers\":{}}\n```", std::nullopt},  // indented fence is text
      {"```json\n```", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = decode_phase1_reply(c.reply);
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << got.error();
      // Comparing all five lists also proves that types absent from the reply stay empty.
      EXPECT_EQ(got.value().lists, *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().starts_with("Failed to parse JSON: ")) << got.error();
    }
  }
}

TEST(MarkerReplies, FencedTextSelection) {
  // Fences are recognised at the start of a line. Without any the whole reply is used, but in "a
  // ``` b" the backticks are present and open no block, so the result is empty. In the third case
  // x is taken, "```json" keeps the block open instead of closing it, and y is taken too. Carriage
  // returns at line ends are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"no fence at all", "no fence at all"},
      {"a\n```json\nx\ny\n```\nz", "x\ny"},
      {"```\nx\n```json\ny\n```", "x\ny"},  // "```json" inside turns the flag on again
      {"```json\nx\r\ny\n", "x\ny"},
      {"``` \nx\n``` trailing\ny", "x"},
      {"a ``` b", ""},
  };
  for (const auto& [reply, text] : cases) EXPECT_EQ(fenced_json_text(reply), text) << reply;
}

TEST(MarkerReplies, Phase2Decoding) {
  // A null description and a missing one both decode to no value, and unknown fields are ignored
  // in the entry as well as at the top level.
  auto one = decode_phase2_reply(
      R"({"labels":[{"idx":5,"label":"Fixing parser","description":"why"},{"idx":6,"label":"x","description":null,"extra":1},{"idx":7,"label":"y"}],"other":2})");
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one.value().size(), 3u);
  EXPECT_EQ(one.value()[0].idx, 5);
  EXPECT_EQ(one.value()[0].label, "Fixing parser");
  EXPECT_EQ(one.value()[0].description, "why");
  EXPECT_FALSE(one.value()[1].description);
  EXPECT_FALSE(one.value()[2].description);

  // An empty list of labels is a valid reply and not a failure, so missing labels can be filled by
  // the fallback.
  auto empty = decode_phase2_reply("```json\n{\"labels\":[]}\n```");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());

  // One bad entry fails the whole reply; nothing is kept from it. The index and the label are
  // required, and 4294967296 is refused because it does not fit in 32 bits.
  const std::string failing[] = {
      R"({"labels":[{"idx":5,"description":"x"}]})",
      R"({"labels":null})",
      R"({})",
      R"({"labels":[{"idx":"5","label":"x"}]})",
      R"({"labels":[{"idx":5.5,"label":"x"}]})",
      R"({"labels":[{"idx":4294967296,"label":"x"}]})",
      R"({"labels":[{"idx":5,"label":7}]})",
      R"({"labels":[{"idx":5,"label":"x","description":3}]})",
      R"({"labels":[{"idx":5,"idx":6,"label":"x"}]})",
      R"({"labels":[5]})",
  };
  for (const auto& reply : failing) {
    auto got = decode_phase2_reply(reply);
    ASSERT_FALSE(got.ok()) << reply;
    EXPECT_TRUE(got.error().starts_with("Failed to parse JSON: ")) << got.error();
  }
}

// Replies that are not JSON fail in the reader's plain words, with the
// position in the text that was read (the fenced block when there is one);
// nothing of the JSON library's own messages shows.
TEST(MarkerReplies, MalformedRepliesFailInPlainWords) {
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"I could not find any markers", "Failed to parse JSON: expected value at line 1 column 1"},
      {"", "Failed to parse JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"markers":{"bug":[1,]}})", "Failed to parse JSON: trailing comma at line 1 column 22"},
      {R"({"markers":{}} x)", "Failed to parse JSON: trailing characters at line 1 column 16"},
      {"{\"markers\":\n{\"bug\":[1]",
       "Failed to parse JSON: EOF while parsing an object at line 2 column 10"},
      {"Sure:\n```json\n{\"markers\": tru}\n```",
       "Failed to parse JSON: expected ident at line 1 column 16"},
      {R"({"markers":{"bug":[1],"bug":[2]}})", "Failed to parse JSON: duplicate field `bug`"},
      {"\"caf\xC3\"", "Failed to parse JSON: invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto phase1 = decode_phase1_reply(c.reply);
    ASSERT_FALSE(phase1.ok()) << c.reply;
    EXPECT_EQ(phase1.error(), c.error) << c.reply;
    // The second pass must fail in the same words, even for the repeated `bug`, a field it has no
    // use for.
    auto phase2 = decode_phase2_reply(c.reply);
    ASSERT_FALSE(phase2.ok()) << c.reply;
    EXPECT_EQ(phase2.error(), c.error) << c.reply;
  }
}

}  // namespace
