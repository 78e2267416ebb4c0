/*
 * Lists the memories of a project's latest sessions as text. The steps depend on each other: the
 * path gives the project, its id gives the session ids, and those ids select the memories. Each
 * database step has its own catch, so the error prefix tells which one failed, while an unknown
 * project or one without sessions ends early with a plain result.
 */
#include <fmt/format.h>

#include "base/error.hpp"
#include "context/recent_memories.hpp"
#include "db/project_lookup.hpp"
#include "mcp/handlers.hpp"
#include "mcp/tool_params.hpp"

namespace ormelk::mcp {
namespace {

// Arguments may also come by position, so the order here is part of the interface: ["/a", 2, 5]
// reads as path /a, 2 sessions and a limit of 5.
constexpr base::FieldSpec kRecentMemoriesFields[] = {
    {"project_path", base::kText, true},
    {"sessions", base::kU64},
    {"limit", base::kU64},
};
constexpr base::RecordSpec kGetRecentMemoriesParams{"struct GetRecentMemoriesParams",
                                                    kRecentMemoriesFields};

}  // namespace

CallToolResult mcp_get_recent_memories(nlohmann::json arguments, const SharedDatabase& db) {
  auto read = read_tool_params(kGetRecentMemoriesParams, arguments);
  if (auto* refusal = std::get_if<std::string>(&read)) {
    return CallToolResult::error(invalid_parameters(*refusal));
  }
  // A reference into read, which therefore has to stay alive and unchanged until the last
  // parameter is taken.
  const nlohmann::json& params = std::get<nlohmann::json>(read);
  const std::string path = params["project_path"].get<std::string>();
  const std::uint64_t sessions = params.value("sessions", context::kDefaultRecentSessions);
  const std::uint64_t limit = params.value("limit", context::kDefaultRecentLimit);

  std::optional<db::ProjectMatch> project;
  try {
    project = db::find_project_by_path(*db->writer, path);
  } catch (const base::ServiceError& error) {
    return CallToolResult::error("Database error: " + base::failure_text(error));
  }
  if (!project) return CallToolResult::plain("No Dovra project found for path: " + path);

  std::vector<std::string> ids;
  try {
    ids = context::recent_session_ids(*db->writer, project->id, sessions);
  } catch (const base::ServiceError& error) {
    return CallToolResult::error("Failed to get sessions: " + base::failure_text(error));
  }
  // Leaving here means the memory query below is never run with an empty list of sessions.
  if (ids.empty()) {
    return CallToolResult::plain(fmt::format("No sessions found for project '{}'.", project->name));
  }
  std::vector<context::Memory> memories;
  try {
    memories = context::memories_of_sessions(*db, ids, limit);
  } catch (const base::ServiceError& error) {
    return CallToolResult::error("Query failed: " + base::failure_text(error));
  }
  // The formatter gets the number of sessions asked for, not the number found: with 3 asked and 2
  // stored it is told 3.
  return CallToolResult::plain(context::format_recent_memories(memories, sessions, project->name));
}

}  // namespace ormelk::mcp
