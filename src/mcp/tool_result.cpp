/*
 * Converts a tool's answer into the JSON shape that tools/call returns, with its text as the
 * single content item.
 */
#include "mcp/tool_result.hpp"

#include <nlohmann/json.hpp>

namespace ormelk::mcp {

nlohmann::json to_json(const CallToolResult& result) {
  nlohmann::json item = nlohmann::json::object();
  item["text"] = result.text;
  item["type"] = "text";
  nlohmann::json out = nlohmann::json::object();
  // json::array makes a one-element array certain, where plain braces around one object could be
  // taken as a copy of it.
  out["content"] = nlohmann::json::array({std::move(item)});
  if (result.is_error) out["isError"] = true;
  return out;
}

}  // namespace ormelk::mcp
