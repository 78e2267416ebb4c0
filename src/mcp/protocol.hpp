// The JSON-RPC side of the MCP server: one request line in, at most one
// response line out. Keeps no state between lines.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool_result.hpp"

namespace ormelk::mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "ormelk";
inline constexpr const char* kServerVersion = "0.3.0";

// Runs one tool by name with its arguments (an object, array, null, ...).
using ToolCaller = std::function<CallToolResult(const std::string& name, nlohmann::json arguments)>;

// The response to one line (without line feed, valid UTF-8): its compact
// text without the line feed, or none for a blank line or a notification (a
// request without "id"). Lines that are not requests are answered -32700
// with id null; unknown methods -32601; "tools/call" without params or a
// text name -32602. Tool failures are results, never protocol errors.
std::optional<std::string> answer_line(std::string_view line, const ToolCaller& call_tool);

// The -32700 answer to a line longer than the reader's cap.
std::string line_too_long_response(std::size_t max_line);

// The -32700 answer to a line that is not valid UTF-8, its first bad
// sequence starting at byte `bad_byte` (from 0).
std::string not_utf8_response(std::size_t bad_byte);

}  // namespace ormelk::mcp
