/*
 * Maps a tool name to its handler through a constant table and runs it. The names come from the
 * catalogue's constants, so what is listed and what can be called share one spelling; a new tool
 * needs an entry in both places.
 */
#include "mcp/tools.hpp"

#include <string_view>

#include "mcp/handlers.hpp"
#include "mcp/tool_catalogue.hpp"

namespace ormelk::mcp {
namespace {

using Handler = CallToolResult (*)(nlohmann::json, const SharedDatabase&);

// Holding the name as a string_view makes the comparison with the requested name one of text, not
// of pointers.
struct ToolEntry {
  std::string_view name;
  Handler handler;
};

constexpr ToolEntry kTools[] = {
    {kSearchMemoriesTool, mcp_search_memories},     {kProjectContextTool, mcp_get_project_context},
    {kRecentMemoriesTool, mcp_get_recent_memories}, {kSessionContextTool, mcp_get_session_context},
    {kSaveLifeboatTool, mcp_save_lifeboat},
};

}  // namespace

CallToolResult call_mcp_tool(const std::string& name, nlohmann::json arguments,
                             const std::shared_ptr<db::Database>& db) {
  for (const ToolEntry& tool : kTools) {
    // Names are unique in the table, so arguments is moved from at most once.
    if (tool.name == name) return tool.handler(std::move(arguments), db);
  }
  return CallToolResult::error("Unknown tool: " + name);
}

}  // namespace ormelk::mcp
