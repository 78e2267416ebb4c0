/*
 * Checks how a model's reply is parsed into skills and how steps are written back as JSON. The
 * read() helper flattens both outcomes of the parser, a list of skills or an error text, into
 * strings, so that one comparison covers either. The parser works on the text from the first "["
 * to the last "]" and treats it as a single array, which is why one bad entry or a stray bracket
 * fails the whole reply.
 */
#include "ai/skills/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ormelk::ai {
namespace skill_reply_test {

const std::string kOne =
    R"({"name":"deploying-releases","description":"Deploys.","steps":["build","ship"]})";

// "name|confidence|steps joined by ;" per skill, or the error text.
std::vector<std::string> read(const std::string& reply) {
  auto parsed = parse_skills_json(reply);
  if (auto* error = std::get_if<std::string>(&parsed)) return {"error: " + *error};
  std::vector<std::string> out;
  for (const auto& s : std::get<std::vector<RawSkill>>(parsed)) {
    std::string steps;
    for (const auto& step : s.steps) steps += (steps.empty() ? "" : ";") + step;
    // std::to_string prints six decimals, so 0.3 reads as 0.300000 and the default for an absent
    // or null confidence as 0.900000.
    out.push_back(s.name + "|" + std::to_string(s.confidence) + "|" + steps);
  }
  return out;
}

TEST(ParseSkillsJson, FindsTheArrayBetweenFirstOpenAndLastClose) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string reply;
    V skills;
  } cases[] = {
      {"bare array", "[" + kOne + "]", {"deploying-releases|0.900000|build;ship"}},
      {"fenced with prose",
       "Here you go:\n```json\n[" + kOne + "]\n```\nDone.",
       {"deploying-releases|0.900000|build;ship"}},
      {"confidence given, extra keys skipped",
       R"([{"name":"a","description":"d","steps":[],"confidence":0.3,"extra":{"x":[1]}}])",
       {"a|0.300000|"}},
      {"integer confidence",
       R"([{"name":"a","description":"d","steps":["s"],"confidence":1}])",
       {"a|1.000000|s"}},
      {"null confidence is the default",
       R"([{"name":"a","description":"d","steps":[],"confidence":null}])",
       {"a|0.900000|"}},
      {"empty name kept", R"([{"name":"","description":"d","steps":[]}])", {"|0.900000|"}},
      {"array form of a skill", R"([["a","d",["s"],0.5]])", {"a|0.500000|s"}},
      {"empty array with blanks", "  []  \n", {}},
      {"nothing", "", {"error: Failed to parse skills JSON: empty reply"}},
      {"white space", " \n\t ", {"error: Failed to parse skills JSON: empty reply"}},
      {"no bracket",
       "No patterns here.",
       {"error: Failed to parse skills JSON: no JSON array in the reply"}},
      {"close before open",
       "] nothing [",
       {"error: Failed to parse skills JSON: no JSON array in the reply"}},
      {"open without close",
       "[ unfinished",
       {"error: Failed to parse skills JSON: no JSON array in the reply"}},
  };
  // An empty list is a success without skills; a reply that holds no array gives a list with one
  // error text instead.
  for (const auto& c : cases) EXPECT_EQ(read(c.reply), c.skills) << c.name;
}

TEST(ParseSkillsJson, ABadArrayFailsTheWholeReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::string message_part;
  } cases[] = {
      {"missing steps", R"([{"name":"a","description":"d"}])", "missing field `steps`"},
      {"steps not strings", R"([{"name":"a","description":"d","steps":[1]}])", "steps[0]"},
      {"name twice", R"([{"name":"a","name":"b","description":"d","steps":[]}])",
       "duplicate field `name`"},
      {"bracket in the prose widens the cut", "[note] " + std::string("[") + kOne + "]", ""},
      {"not JSON", "[1, 2,]", ""},
  };
  // In the row with "[note]", the cut starts at the bracket of the prose and yields "[note]
  // [{...}]". That is not JSON, so the good array inside it is lost as well.
  for (const auto& c : cases) {
    const auto got = read(c.reply);
    // This check must stop the test, because got[0] would be out of range for an empty list.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_TRUE(got[0].starts_with("error: Failed to parse skills JSON: ")) << c.name << got[0];
    // An empty message_part is found at position 0, so such a row tests just the prefix and the
    // position.
    EXPECT_NE(got[0].find(c.message_part), std::string::npos) << c.name << got[0];
    // Errors from reading the JSON carry a position; those for a reply without an array do not.
    EXPECT_NE(got[0].find(" at line "), std::string::npos) << c.name << got[0];
  }
}

TEST(StepsToJson, CompactArray) {
  EXPECT_EQ(steps_to_json({}), "[]");
  EXPECT_EQ(steps_to_json({"a \"b\"", "\xC3\xA9\n"}), "[\"a \\\"b\\\"\",\"\xC3\xA9\\n\"]");
}

}  // namespace skill_reply_test
}  // namespace ormelk::ai
