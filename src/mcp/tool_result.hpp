// CallToolResult: the answer of one MCP tool call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace ormelk::mcp {

// One text, flagged as an error or not. The flag is written only when set,
// so a result never says "isError": false.
struct CallToolResult {
  std::string text;
  bool is_error = false;

  static CallToolResult plain(std::string text) { return {std::move(text), false}; }
  static CallToolResult error(std::string text) { return {std::move(text), true}; }
};

// {"content":[{"text":…,"type":"text"}]} plus "isError": true when set.
nlohmann::json to_json(const CallToolResult& result);

}  // namespace ormelk::mcp
