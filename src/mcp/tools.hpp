// The dispatch of "tools/call" to the five tool handlers.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "mcp/tool_result.hpp"

namespace ormelk::db {
struct Database;
}

namespace ormelk::mcp {

// Runs the tool `name` (exact, case-sensitive) with `arguments` on `db`'s
// writer connection; a name that is none of the five gives the error result
// "Unknown tool: {}" without touching the database. Never throws for a
// tool's own failures: they are its result's text.
CallToolResult call_mcp_tool(const std::string& name, nlohmann::json arguments,
                             const std::shared_ptr<db::Database>& db);

}  // namespace ormelk::mcp
