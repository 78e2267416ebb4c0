// Session context as the AI tool fetches it: the session's working-state
// row and three memory lists, as one markdown text and as JSON. Shared by
// the route and the MCP tool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "context/memory_lists.hpp"
#include "context/session_context.hpp"
#include "db/database.hpp"
#include "db/project_lookup.hpp"

namespace ormelk::context {

struct SessionContextView {
  SessionContext context;
  std::vector<Memory> session_memories;     // this session's, at most 20
  std::vector<Memory> recent_memories;      // of the 3 other latest rows, at most 15
  std::vector<Memory> persistent_memories;  // the project's "high" ones, at most 20
};

// The row (created when missing) and the three lists of `project`, then one
// access record of every listed memory (failure ignored). A failed list is
// empty. Throws ServiceError (Database) when the row can be neither read nor
// created, its detail() the answer text "Failed to get session context: {}"
// (around "Failed to create session context: {}" when the insert failed).
SessionContextView gather_session_context(const db::Database& db, std::string_view session_id,
                                          const db::ProjectMatch& project);

// "## Session Context for {}\n\n### Current State\n" and the sections the
// view has; at most 5 entries per memory section.
std::string format_session_context(std::string_view project_name, const SessionContextView& view);

// The route's answer object (formatted_text, the three lists, project_name,
// session).
nlohmann::json session_context_json(std::string_view project_name, const SessionContextView& view);

}  // namespace ormelk::context
