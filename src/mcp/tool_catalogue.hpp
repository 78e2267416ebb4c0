// The catalogue of the five MCP tools that "tools/list" answers.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace ormelk::mcp {

inline constexpr const char* kSearchMemoriesTool = "dovra_search_memories";
inline constexpr const char* kProjectContextTool = "dovra_get_project_context";
inline constexpr const char* kRecentMemoriesTool = "dovra_get_recent_memories";
inline constexpr const char* kSessionContextTool = "dovra_get_session_context";
inline constexpr const char* kSaveLifeboatTool = "dovra_save_lifeboat";

// {"tools":[…]}: the five definitions (description, inputSchema, name) in
// fixed order. The same value on every call.
nlohmann::json tool_catalogue();

}  // namespace ormelk::mcp
