// Project context: up to five memories of each kind of one project, as
// lists and as one markdown digest. Shared by the route and the MCP tool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "context/memory_lists.hpp"
#include "db/database.hpp"

namespace ormelk::context {

// Memories per kind in a project context.
inline constexpr std::uint64_t kProjectContextPerType = 5;

// One list per kind, in the order Decision, Fact, Preference, Context, Task.
struct ProjectDigest {
  std::array<std::vector<Memory>, 5> by_type;

  std::size_t total() const;
};

// The five reads (a failing one leaves its list empty), then one access
// record of every listed memory when there is any (its failure ignored).
// Never throws for a failed query.
ProjectDigest gather_project_context(const db::Database& db, std::string_view project_id);

// "Project Context for '{}' ({} memories):\n\n" and a "## …" section per
// kind that has memories, or "No memories found for project '{}'.".
std::string format_project_context(std::string_view project_name, const ProjectDigest& digest);

// The route's answer object: the five arrays, formatted_text, project_name
// and total_memories.
nlohmann::json project_context_json(std::string_view project_name, const ProjectDigest& digest);

}  // namespace ormelk::context
