// The five tool handlers. Each reads its parameter record from the call's
// arguments, works on the connections of `db` (each query locking one
// itself: the search's reads a reader, the rest the writer) and answers one
// text; bad arguments give the error result
// "Invalid parameters: {}". They never throw for their own failures.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "mcp/tool_result.hpp"

namespace ormelk::mcp {

using SharedDatabase = std::shared_ptr<db::Database>;

CallToolResult mcp_search_memories(nlohmann::json arguments, const SharedDatabase& db);
CallToolResult mcp_get_project_context(nlohmann::json arguments, const SharedDatabase& db);
CallToolResult mcp_get_recent_memories(nlohmann::json arguments, const SharedDatabase& db);
CallToolResult mcp_get_session_context(nlohmann::json arguments, const SharedDatabase& db);
CallToolResult mcp_save_lifeboat(nlohmann::json arguments, const SharedDatabase& db);

// The folder a tool looks up when its call names none: the process's
// current working folder (absolute), or "." when it cannot be read.
std::string default_project_path();

// `project_path` of read parameters, else default_project_path().
std::string project_path_or_default(const nlohmann::json& params);

}  // namespace ormelk::mcp
