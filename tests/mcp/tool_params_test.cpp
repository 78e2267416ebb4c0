/*
 * Checks how read_tool_params turns a tool's arguments, given as an object or as an array, into an
 * object of known fields, or into an error text without line and column.
 */
#include "mcp/tool_params.hpp"

#include <gtest/gtest.h>

namespace ormelk::mcp {
namespace {

using nlohmann::json;

// The order counts: the array form fills the fields by position. The third member marks a required
// field.
constexpr base::FieldSpec kFields[] = {
    {"project_path", base::kText, true},
    {"sessions", base::kU64},
};
constexpr base::RecordSpec kParams{"struct GetRecentMemoriesParams", kFields};

TEST(McpToolParams, ReadsObjectsAndArraysAndRefusesWithoutPosition) {
  struct Case {
    json arguments;
    // The cases spell out std::string because a bare literal would convert to json as well.
    std::variant<json, std::string> expected;
  };
  // Unknown members and null optional fields are dropped. An array needs both elements, even
  // though sessions is optional in an object. Elements are checked before surplus ones, so -1 is
  // reported ahead of the length 3.
  const std::vector<Case> cases = {
      {json{{"project_path", "/p"}, {"other", 1}}, json{{"project_path", "/p"}}},
      {json{{"project_path", "/p"}, {"sessions", nullptr}}, json{{"project_path", "/p"}}},
      {json::array({"/p", 4}), json{{"project_path", "/p"}, {"sessions", 4}}},
      {json::object(), std::string("missing field `project_path`")},
      {json(nullptr), std::string("invalid type: null, expected struct GetRecentMemoriesParams")},
      {json::array({"/p"}),
       std::string("invalid length 1, expected struct GetRecentMemoriesParams with 2 elements")},
      {json::array({"/p", 1, 2}),
       std::string("invalid length 3, expected fewer elements in array")},
      {json::array({"/p", -1, 2}), std::string("[1]: invalid value: integer `-1`, expected u64")},
      {json{{"project_path", "/p"}, {"sessions", 1.5}},
       std::string("sessions: invalid type: floating point `1.5`, expected u64")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_tool_params(kParams, c.arguments), c.expected) << c.arguments.dump();
  }
}

}  // namespace
}  // namespace ormelk::mcp
