/*
 * Checks how the text of a model's reply becomes a list of raw memories, and how tags are written
 * back as JSON. Whole replies go through parse_memories_json, with the titles helper reducing each
 * result to the part the tables compare. The extraction of fenced text is also tested alone
 * through memory_reply_json_text. The rule throughout is all or nothing: a reply either yields its
 * full list or is refused with one fixed message.
 */
#include "ai/memories/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using ormelk::ai::memory_reply_json_text;
using ormelk::ai::parse_memories_json;
using ormelk::ai::RawMemory;
using ormelk::ai::tags_to_json;

const std::string kOne = R"({"type":"fact","title":"T1","content":"C1"})";
const std::string kTwo = R"({"type":"decision","title":"T2","content":"C2"})";
// Built from the two strings above, so it must stay below them: globals in one source file are
// initialised from top to bottom.
const std::string kArray = "[" + kOne + "," + kTwo + "]";

// Titles of the parsed memories, or nothing when the reply was refused.
std::optional<std::vector<std::string>> titles(const std::string& reply) {
  const auto parsed = parse_memories_json(reply);
  // The string alternative of the result is the error. Its text is checked here, so each refused
  // case in the tables also proves the message.
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    EXPECT_EQ(*error, "Failed to parse memories JSON");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& m : std::get<std::vector<RawMemory>>(parsed)) out.push_back(m.title);
  return out;
}

using Titles = std::optional<std::vector<std::string>>;
const Titles kRefused = std::nullopt;
const Titles kBoth = std::vector<std::string>{"T1", "T2"};
// An empty list is a successful parse and differs from kRefused: "[]" gives this value, while an
// empty reply gives no list at all.
const Titles kNone = std::vector<std::string>{};

TEST(MemoryReply, ShapesAndFences) {
  struct Case {
    const char* what;
    std::string reply;
    Titles expected;
  };
  // A fence counts only when its marker starts a line and stands alone there, apart from a json
  // tag in either case. Prose is accepted only around such a fence; the same words around a bare
  // array refuse it. The truncated case cuts the last three characters, the closing quote, brace
  // and bracket, so the parser meets an unfinished string.
  const Case cases[] = {
      {"bare array", kArray, kBoth},
      {"white space around", " \n\t" + kArray + "\r\n ", kBoth},
      {"empty array", "[]", kNone},
      {"wrapper", R"({"note":1,"memories":)" + kArray + "}", kBoth},
      {"wrapper, empty", R"({"memories":[]})", kNone},
      {"wrapper without memories", R"({"items":[]})", kRefused},
      {"wrapper with memories twice", R"({"memories":[],"memories":[]})", kRefused},
      {"fenced json with prose", "Here you go:\n```json\n[" + kOne + ",\n" + kTwo + "]\n```\nDone.",
       kBoth},
      {"fence alone", "```\n" + kArray + "\n```", kBoth},
      {"fence JSON in capitals", "```JSON\n" + kArray + "\n```", kBoth},
      {"two blocks: the first only", "```json\n[" + kOne + "]\n```\n```json\n[" + kTwo + "]\n```",
       std::vector<std::string>{"T1"}},
      {"unclosed fence runs to the end", "```json\n" + kArray, kBoth},
      {"crlf lines", "```json\r\n" + kArray + "\r\n```\r\n", kBoth},
      {"fence on one line", "```json " + kArray + " ```", kRefused},
      {"indented fence does not count", "  ```json\n" + kArray + "\n  ```", kRefused},
      {"marker inside a string, no fence line",
       R"([{"type":"fact","title":"T1","content":"use ```sh``` blocks"}])",
       std::vector<std::string>{"T1"}},
      {"prose without fence", "Sure! " + kArray, kRefused},
      {"trailing text", kArray + " thanks", kRefused},
      {"truncated", kArray.substr(0, kArray.size() - 3), kRefused},
      {"empty", "", kRefused},
      {"white space only", " \n ", kRefused},
      {"trailing comma", "[" + kOne + ",]", kRefused},
      {"comment", "// memories\n" + kArray, kRefused},
      {"single quotes", "[{'type':'fact','title':'T','content':'C'}]", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(titles(c.reply), c.expected);
  }
}

TEST(MemoryReply, MemberRules) {
  struct Case {
    const char* what;
    std::string object;
    bool ok;
  };
  // Null is accepted for context but not for tags or confidence, which may only be left out. A
  // repeated key refuses the memory at its own level, even when the key is unknown, but passes
  // inside the value of an ignored key.
  const Case cases[] = {
      {"required only", R"({"type":"fact","title":"t","content":"c"})", true},
      {"missing type", R"({"title":"t","content":"c"})", false},
      {"missing content", R"({"type":"fact","title":"t"})", false},
      {"title not a string", R"({"type":"fact","title":1,"content":"c"})", false},
      {"context null", R"({"type":"fact","title":"t","content":"c","context":null})", true},
      {"context number", R"({"type":"fact","title":"t","content":"c","context":3})", false},
      {"tags null", R"({"type":"fact","title":"t","content":"c","tags":null})", false},
      {"tags with a number", R"({"type":"fact","title":"t","content":"c","tags":["a",1]})", false},
      {"confidence as text", R"({"type":"fact","title":"t","content":"c","confidence":"0.9"})",
       false},
      {"confidence null", R"({"type":"fact","title":"t","content":"c","confidence":null})", false},
      {"extra keys", R"({"id":7,"importance":{"x":[1,2]},"type":"fact","title":"t","content":"c"})",
       true},
      {"extra key holding a repeated key",
       R"({"type":"fact","title":"t","content":"c","extra":{"k":1,"k":2}})", true},
      {"key twice", R"({"type":"fact","title":"t","title":"u","content":"c"})", false},
      {"unknown key twice", R"({"type":"fact","title":"t","content":"c","x":1,"x":2})", false},
      {"not an object", R"("fact")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One bad memory refuses the whole reply, the good one beside it too.
    EXPECT_EQ(titles("[" + kOne + "," + c.object + "]").has_value(), c.ok);
  }
}

TEST(MemoryReply, ValuesAndDefaults) {
  // The adjacent literals join into one array of three memories: one with required members only,
  // one with every optional member, and one with a confidence alone.
  const auto parsed = parse_memories_json(
      R"([{"type":"Decision","title":" t ","content":"c"},)"
      R"({"type":"bug","title":"t2","content":"c2","context":"ctx","tags":["a","b"],)"
      R"("confidence":1,"file_reference":"src/x.cpp"},)"
      R"({"type":"fact","title":"t3","content":"c3","confidence":0.2}])");
  const auto& memories = std::get<std::vector<RawMemory>>(parsed);
  ASSERT_EQ(memories.size(), 3u);
  // The parser does not check the type against a list. Here "Decision" and "bug" pass, while
  // insert_memory refuses both through the table's CHECK constraint.
  EXPECT_EQ(memories[0].memory_type, "Decision");  // taken unchanged
  EXPECT_EQ(memories[0].title, " t ");
  EXPECT_FALSE(memories[0].context.has_value());
  EXPECT_TRUE(memories[0].tags.empty());
  // The first memory has no confidence, so it gets the default 0.7; its missing tags become an
  // empty list rather than an absent value.
  EXPECT_EQ(memories[0].confidence, 0.7);
  EXPECT_FALSE(memories[0].file_reference.has_value());
  EXPECT_EQ(memories[1].memory_type, "bug");
  EXPECT_EQ(memories[1].context, "ctx");
  EXPECT_EQ(memories[1].tags, (std::vector<std::string>{"a", "b"}));
  // Written in the reply as the integer 1, which is accepted as a number and converted.
  EXPECT_EQ(memories[1].confidence, 1.0);
  EXPECT_EQ(memories[1].file_reference, "src/x.cpp");
  EXPECT_EQ(memories[2].confidence, 0.2);
}

TEST(MemoryReply, FencedText) {
  // Only the lines between the markers are kept, joined by line feeds and without one at the end.
  EXPECT_EQ(memory_reply_json_text("a\n```json\nb\nc\n```\nd"), "b\nc");
  // An empty block gives empty text, not the whole reply that a text without a fence gives.
  EXPECT_EQ(memory_reply_json_text("```\n```"), "");
  // An opening "```json" line while already inside is skipped, not a close.
  EXPECT_EQ(memory_reply_json_text("```\nx\n```json\ny\n```"), "x\ny");
  EXPECT_EQ(memory_reply_json_text("no fence"), "no fence");
}

TEST(MemoryTags, CompactJsonArray) {
  EXPECT_EQ(tags_to_json({}), "[]");
  EXPECT_EQ(tags_to_json({"a", "b c"}), R"(["a","b c"])");
  // Quote, backslash and line feed are escaped, while é stays as its UTF-8 bytes. In the raw
  // literal the \n is two characters, as it is in the JSON text.
  EXPECT_EQ(tags_to_json({"q\"\\", "\n", "é"}), R"(["q\"\\","\n","é"])");
  // The byte 0xFF cannot occur in UTF-8, so this tag has no JSON form. The result is still a valid
  // array, an empty one, rather than an exception.
  EXPECT_EQ(tags_to_json({"bad \xFF"}), "[]");
}

}  // namespace
