// The JSON writer against the value trees' own output: strings over crafted
// byte strings (every byte, every pair, truncated, overlong, surrogate and
// out-of-range sequences, faults between text), numbers and nesting.
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace ormelk::base {
namespace {

using nlohmann::json;

std::string tree_dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Compares one string's JSON form with the tree's, and the validity the
// writer reports with the service's UTF-8 check. The tree over the lossy
// decoding prints the same: a caller need not decode before writing.
::testing::AssertionResult writes_like_tree(const std::string& text) {
  std::string mine;
  const bool valid = append_json_string(mine, text);
  const std::string theirs = tree_dump(json(text));
  if (mine != theirs) {
    return ::testing::AssertionFailure()
           << "writer " << json(mine).dump() << " tree " << json(theirs).dump() << " for "
           << json::binary({text.begin(), text.end()}).dump();
  }
  if (valid != is_valid_utf8(text)) {
    return ::testing::AssertionFailure() << "validity " << valid << " for " << mine;
  }
  if (tree_dump(json(to_utf8_lossy(text))) != mine) {
    return ::testing::AssertionFailure() << "lossy decoding differs";
  }
  return ::testing::AssertionSuccess();
}

TEST(JsonWriterString, EverySingleByteAndEveryPair) {
  for (int a = 0; a < 256; ++a) {
    ASSERT_TRUE(writes_like_tree(bytes({a})));
    ASSERT_TRUE(writes_like_tree("ab" + bytes({a}) + "cd"));
    for (int b = 0; b < 256; ++b) ASSERT_TRUE(writes_like_tree(bytes({a, b})));
  }
}

TEST(JsonWriterString, LongerSequencesAroundTheirLimits) {
  // Lead bytes of three and four bytes with second and later bytes on both
  // sides of every range the leads allow.
  const std::vector<int> later = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                  0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  for (int lead = 0xE0; lead <= 0xFF; ++lead) {
    for (int second : later) {
      for (int third : later) {
        ASSERT_TRUE(writes_like_tree(bytes({lead, second, third})));
        ASSERT_TRUE(writes_like_tree(bytes({lead, second, third, 'z'})));
        for (int fourth : later) {
          ASSERT_TRUE(writes_like_tree(bytes({lead, second, third, fourth})));
        }
      }
    }
  }
}

TEST(JsonWriterString, NamedCases) {
  const std::vector<std::string> cases = {
      "",
      "plain ascii text that is longer than one word",
      "quote \" backslash \\ slash / del \x7F",
      "\b\f\n\r\t\x01\x1F\x0B end",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
      bytes({0xC3}),                    // two-byte sequence cut short
      bytes({0xE2, 0x82}),              // three-byte sequence cut short
      bytes({0xF0, 0x9F, 0x98}),        // four-byte sequence cut short
      "a" + bytes({0xE2, 0x82}) + "b",  // cut short inside text
      "a" + bytes({0xF0, 0x9F, 0x98}) + "\n",
      bytes({0xC0, 0x80}),        // overlong NUL
      bytes({0xC1, 0xBF}),        // overlong
      bytes({0xE0, 0x80, 0x80}),  // overlong three-byte
      bytes({0xE0, 0x9F, 0xBF}),
      bytes({0xF0, 0x80, 0x80, 0x80}),  // overlong four-byte
      bytes({0xF0, 0x8F, 0xBF, 0xBF}),
      bytes({0xED, 0xA0, 0x80}),                    // high surrogate
      bytes({0xED, 0xBF, 0xBF}),                    // low surrogate
      bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}),  // a surrogate pair
      bytes({0xF4, 0x90, 0x80, 0x80}),              // above U+10FFFF
      bytes({0xF5, 0x80, 0x80, 0x80}),
      bytes({0xF8, 0x88, 0x80, 0x80, 0x80}),  // five-byte form
      bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}),
      bytes({0x80, 0x80, 0x80}),  // lone continuations
      bytes({0xFE, 0xFF, 0xFE}),
      "ok " + bytes({0xC3, 0x28}) + " \xC3\xA9 " + bytes({0xE2, 0x28, 0xA1}) + " \"q\"",
      "\xE2\x82\xAC" + bytes({0xE2, 0x82, 0xE2, 0x82, 0xAC}) + bytes({0xF0, 0x9F, 0xF0}),
      std::string("nul\0inside", 10),
  };
  for (const std::string& text : cases) EXPECT_TRUE(writes_like_tree(text));
}

// Every special byte at every position of a text longer than the writer's
// word, so that each lands in each place of a word and at the tail.
TEST(JsonWriterString, SpecialBytesAtEveryPosition) {
  const std::vector<std::string> specials = {"\"",
                                             "\\",
                                             "\n",
                                             "\x01",
                                             "\x7F",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             bytes({0xC3}),
                                             bytes({0xFF}),
                                             bytes({0xE2, 0x82}),
                                             bytes({0xED, 0xA0, 0x80})};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string text(24, 'x');
      text.insert(at, special);
      ASSERT_TRUE(writes_like_tree(text)) << at;
      ASSERT_TRUE(writes_like_tree(text.substr(0, at + special.size()))) << at;
    }
  }
}

TEST(JsonWriterString, RandomMixturesOfAwkwardBytes) {
  const std::vector<int> alphabet = {0x00, 0x08, 0x09, 0x0A, 0x1F, 0x20, '"',  '\\', 'a',  0x7F,
                                     0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                     0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(2024);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n)
      text.push_back(static_cast<char>(alphabet[pick(random)]));
    ASSERT_TRUE(writes_like_tree(text));
  }
}

TEST(JsonWriter, ValuesAndNestingPrintLikeTheTree) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(std::numeric_limits<std::int64_t>::max());
  w.integer(std::numeric_limits<std::uint64_t>::max());
  w.integer(0);
  w.integer(-1);
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.string("s");
  w.end_array();
  w.key("b");
  w.raw(R"({"x":[1,2]})");
  w.key("c\n");
  w.begin_array();
  w.begin_array();
  w.null();
  w.end_array();
  w.raw("[]");
  w.end_array();
  w.end_object();

  json tree = json::object();
  tree["a"] = json::array({std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::uint64_t>::max(), 0, -1, true, false, nullptr,
                           json::object(), json::array(), "s"});
  tree["b"] = json::parse(R"({"x":[1,2]})");
  tree["c\n"] = json::array({json::array({nullptr}), json::array()});
  EXPECT_EQ(out, tree_dump(tree));
}

TEST(JsonWriter, RewindDropsAnElementAndItsComma) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (int i = 0; i < 4; ++i) {
    const JsonWriter::Mark mark = w.mark();
    w.begin_object();
    w.key("i");
    w.integer(i);
    if (i % 2 == 0) {
      w.rewind(mark);  // left out half-written
      continue;
    }
    w.end_object();
  }
  w.end_array();
  EXPECT_EQ(out, R"([{"i":1},{"i":3}])");

  out.clear();
  JsonWriter only(out);
  only.begin_array();
  const JsonWriter::Mark first = only.mark();
  only.string("gone");
  only.rewind(first);
  only.string("kept");
  only.end_array();
  EXPECT_EQ(out, R"(["kept"])");
}

}  // namespace
}  // namespace ormelk::base
