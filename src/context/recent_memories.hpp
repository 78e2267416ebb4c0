// Recent memories: the memories of a project's most recently created
// sessions as one text. Shared by the route and the MCP tool; nothing here
// writes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/memory_lists.hpp"

namespace ormelk::context {

inline constexpr std::uint64_t kDefaultRecentSessions = 3;
inline constexpr std::uint64_t kDefaultRecentLimit = 10;

// "Found {} memories from last {sessions} sessions in project '{}':\n\n"
// and a numbered entry per memory, or "No memories extracted from recent {}
// sessions in project '{}'.". `sessions` is the count asked for.
std::string format_recent_memories(const std::vector<Memory>& memories, std::uint64_t sessions,
                                   std::string_view project_name);

// The route's answer object: formatted_text, memories, project_name.
nlohmann::json recent_memories_json(const std::vector<Memory>& memories, std::uint64_t sessions,
                                    std::string_view project_name);

}  // namespace ormelk::context
