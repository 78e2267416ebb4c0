// Reading the AI tool's reply to a skill-extraction prompt: the text from
// its first "[" to its last "]" read as a JSON array of skills. Whatever
// stands around the array (prose, a code fence) is ignored.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ormelk::ai {

// One skill as the AI wrote it: "name", "description" (strings) and "steps"
// (array of strings) are required; "confidence" is a number, 0.9 when absent
// or null. Other keys are skipped; a known key given twice fails.
struct RawSkill {
  std::string name;
  std::string description;
  std::vector<std::string> steps;
  double confidence = 0.9;
};

// Skills one reply may add: far more than the prompt asks for, few enough
// that handling them all keeps an AI permit for minutes, not hours. The
// extraction takes the first ones of a longer reply and drops the rest.
inline constexpr std::size_t kMaxSkillsPerReply = 200;

inline constexpr std::string_view kSkillReplyEmpty = "Failed to parse skills JSON: empty reply";
inline constexpr std::string_view kSkillReplyWithoutArray =
    "Failed to parse skills JSON: no JSON array in the reply";

// The skills in array order; a reply whose cut-out text is "[]" holds none.
// A reply of nothing but white space gives kSkillReplyEmpty, one without a
// "[" before a later "]" kSkillReplyWithoutArray; a cut-out text that is not
// such an array gives "Failed to parse skills JSON: {}" with the reader's
// message (which names the place). Pure.
std::variant<std::vector<RawSkill>, std::string> parse_skills_json(std::string_view reply);

// Steps as a compact JSON array ("[]" when the writer refuses the text).
std::string steps_to_json(const std::vector<std::string>& steps);

}  // namespace ormelk::ai
