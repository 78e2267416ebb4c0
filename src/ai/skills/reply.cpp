/*
 * Cuts the outermost bracketed span out of a free-form reply, has the JSON reader check it against
 * a declared record shape, and only then copies the fields into RawSkill values. The field table
 * and raw_skill must agree: the copying takes required keys with at() and relies on the reader
 * having refused a record that lacks them.
 */
#include "ai/skills/reply.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "parser/text.hpp"

namespace ormelk::ai {
namespace {

using nlohmann::json;

constexpr base::TypeSpec kSteps = base::list_of(base::kText);
constexpr base::FieldSpec kRawSkillFields[] = {
    {"name", base::kText, true},
    {"description", base::kText, true},
    {"steps", kSteps, true},
    {"confidence", base::kF64},
};
constexpr base::RecordSpec kRawSkill{"struct RawSkill", kRawSkillFields};
constexpr base::TypeSpec kRawSkillType = base::record_of(kRawSkill);
constexpr base::TypeSpec kRawSkillList = base::list_of(kRawSkillType);

RawSkill raw_skill(const json& fields) {
  RawSkill skill;
  skill.name = fields.at("name").get<std::string>();
  skill.description = fields.at("description").get<std::string>();
  skill.steps = fields.at("steps").get<std::vector<std::string>>();
  // An absent key keeps the member's default of 0.9. get<double>() throws on a JSON null, so a
  // null must not get as far as this.
  if (const auto it = fields.find("confidence"); it != fields.end()) {
    skill.confidence = it->get<double>();
  }
  return skill;
}

}  // namespace

std::variant<std::vector<RawSkill>, std::string> parse_skills_json(std::string_view reply) {
  const std::string_view trimmed = parser::trim_white_space(reply);
  if (trimmed.empty()) return std::string(kSkillReplyEmpty);
  const auto open = trimmed.find('[');
  const auto close = trimmed.rfind(']');
  // A "]" that stands before the first "[" would make the length below wrap around. In `Here:
  // ["a"] ok` open is 6 and close is 10, so 5 characters are cut: `["a"]`.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::string(kSkillReplyWithoutArray);
  }
  const std::string_view candidate = trimmed.substr(open, close - open + 1);
  if (candidate == "[]") return std::vector<RawSkill>{};
  auto read = base::read_json_value(kRawSkillList, candidate);
  if (const auto* refusal = std::get_if<base::JsonRefusal>(&read)) {
    return "Failed to parse skills JSON: " + refusal->message;
  }
  std::vector<RawSkill> skills;
  for (const json& fields : std::get<json>(read)) skills.push_back(raw_skill(fields));
  return skills;
}

std::string steps_to_json(const std::vector<std::string>& steps) {
  try {
    return json(steps).dump();
  } catch (const json::exception&) {
    // dump() throws on a string that is not valid UTF-8; one such step turns the whole list into
    // an empty array.
    return "[]";
  }
}

}  // namespace ormelk::ai
