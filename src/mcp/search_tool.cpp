/*
 * Searches a project's memories, or browses them when the query has no search text. One set of
 * limits is taken up front and shared by the project look-up and the search, so both draw on the
 * same budget. The look-up borrows a reader connection and gives its guard up before the search
 * starts. Failures are worded by the shared lambda, except for look-up errors that are not a
 * search stop, which are reported as database errors.
 */
#include "base/error.hpp"
#include "context/context_search.hpp"
#include "db/project_lookup.hpp"
#include "db/search_limit.hpp"
#include "mcp/handlers.hpp"
#include "mcp/tool_params.hpp"

namespace ormelk::mcp {
namespace {

constexpr const char* kLogTarget = "ormelk::mcp::handlers";

// No member is required, so an empty object is a valid call: it browses the project of the working
// directory with the default limit.
constexpr base::FieldSpec kSearchFields[] = {
    {"query", base::kText},
    {"project_path", base::kText},
    {"memory_types", base::list_of(base::kText)},
    {"tags", base::list_of(base::kText)},
    {"limit", base::kU64},
};
constexpr base::RecordSpec kSearchMemoriesParams{"struct SearchMemoriesParams", kSearchFields};

// Keeps an absent filter (nullopt) apart from one given as an empty list, and leaves it to the
// search to treat them differently or not. The record reader has already checked that the elements
// are texts.
std::optional<std::vector<std::string>> texts(const nlohmann::json& params, const char* key) {
  auto found = params.find(key);
  if (found == params.end()) return std::nullopt;
  return found->get<std::vector<std::string>>();
}

}  // namespace

CallToolResult mcp_search_memories(nlohmann::json arguments, const SharedDatabase& db) {
  auto read = read_tool_params(kSearchMemoriesParams, arguments);
  if (auto* refusal = std::get_if<std::string>(&read)) {
    return CallToolResult::error(invalid_parameters(*refusal));
  }
  const nlohmann::json& params = std::get<nlohmann::json>(read);
  const std::string path = project_path_or_default(params);
  context::ContextQuery query{params.value("query", std::string()), texts(params, "memory_types"),
                              texts(params, "tags"),
                              params.value("limit", context::kDefaultSearchLimit)};
  // Captures query by reference and picks the prefix when a failure occurs, by the same
  // search_text that tells whether there is anything to search for.
  const auto failed = [&](const base::ServiceError& error) {
    const char* prefix =
        context::search_text(query).empty() ? "Browse failed: " : "Search failed: ";
    return CallToolResult::error(prefix + base::failure_text(error));
  };
  // The project look-up's wait for a reader counts against the search's
  // budget too; a search stopped while it waits fails as a stopped search.
  const db::SearchLimits limits = db::search_limits(*db);
  std::optional<db::ProjectMatch> project;
  try {
    // The guard lives only inside this try block, so its connection is released before
    // search_project_memories runs on the same database.
    db::ConnectionGuard guard = db::lock_reader(*db, limits);
    project = db::find_project_by_path(guard.connection(), path);
  } catch (const base::ServiceError& error) {
    // Running out of budget here is reported as a failed search or browse, just as if it had
    // happened in the search itself.
    if (db::is_search_stop(error)) return failed(error);
    return CallToolResult::error("Database error: " + base::failure_text(error));
  }
  if (!project) {
    return CallToolResult::plain("No Dovra project found for path: " + path +
                                 "\n\nTo use memory search, first add this project to Dovra "
                                 "desktop app.");
  }
  try {
    auto memories = context::search_project_memories(*db, project->id, query, kLogTarget,
                                                     search::embed_query, limits);
    return CallToolResult::plain(context::format_search_tool_text(project->name, query, memories));
  } catch (const base::ServiceError& error) {
    return failed(error);
  }
}

}  // namespace ormelk::mcp
