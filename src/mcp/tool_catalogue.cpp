/*
 * Builds the JSON value that tells clients which tools exist and what arguments they take. Small
 * helpers make a property, an input schema and a tool entry; one function per tool combines them,
 * and tool_catalogue puts the five into a fixed order. The value only describes: arguments are
 * checked by the handlers against their own records, so names, types and required members have to
 * be kept in step by hand.
 */
#include "mcp/tool_catalogue.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <utility>

namespace ormelk::mcp {
namespace {

using nlohmann::json;

json property(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

// Wraps the properties into an object schema. The required member is left out when the list is
// empty, as for the search tool, rather than written as an empty array.
json schema(json properties, std::initializer_list<const char*> required) {
  json out{{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    out["required"] = json::array();
    for (const char* name : required) out["required"].push_back(name);
  }
  return out;
}

// The json type sorts its keys, so the entry is printed as description, inputSchema, name whatever
// the order written here.
json tool(const char* name, const char* description, json input_schema) {
  return json{
      {"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

json search_memories() {
  json types = property("array", "Filter by memory types (e.g., [\"decision\", \"fact\"])");
  // A brace list becomes an object only when each element is a pair starting with a text. The
  // outer list is therefore an object, while the five plain texts after enum form an array.
  types["items"] =
      json{{"type", "string"}, {"enum", {"decision", "fact", "preference", "context", "task"}}};
  json tags = property(
      "array", "Filter by tags \u2014 memories must contain ALL specified tags (AND logic)");
  tags["items"] = json{{"type", "string"}};
  json limit = property("integer", "Maximum number of results");
  // This number is only what clients are told; when limit is absent the handler takes
  // context::kDefaultSearchLimit, so a change to one calls for a change to the other.
  limit["default"] = 10;
  json properties{
      {"query", property("string",
                         "Search query (optional \u2014 omit to browse/filter without keyword "
                         "search)")},
      {"project_path",
       property("string", "Project directory path (defaults to current working directory)")},
      {"memory_types", std::move(types)},
      {"tags", std::move(tags)},
      {"limit", std::move(limit)},
  };
  return tool(kSearchMemoriesTool,
              "Search and browse project memories. Use with a query for semantic+keyword search, "
              "or without a query to browse/filter by type and tags. Returns decisions, facts, "
              "preferences, context, and tasks from past sessions.",
              schema(std::move(properties), {}));
}

json project_context() {
  json properties{{"project_path", property("string", "Project directory path")}};
  return tool(kProjectContextTool,
              "Get high-level project context including key decisions, facts, and preferences.",
              schema(std::move(properties), {"project_path"}));
}

json recent_memories() {
  json sessions = property("integer", "Number of recent sessions to include");
  // As with the search limit, the handler applies its own constants, kDefaultRecentSessions and
  // kDefaultRecentLimit, so both defaults shown here must follow them.
  sessions["default"] = 3;
  json limit = property("integer", "Maximum number of memories");
  limit["default"] = 10;
  json properties{{"project_path", property("string", "Project directory path")},
                  {"sessions", std::move(sessions)},
                  {"limit", std::move(limit)}};
  return tool(kRecentMemoriesTool, "Get memories from the most recent coding sessions.",
              schema(std::move(properties), {"project_path"}));
}

json session_context() {
  json properties{
      {"session_id", property("string", "Claude Code session ID (from DOVRA_SESSION_ID env var)")},
      {"project_path", property("string", "Project directory path (optional)")}};
  // project_path stays out of the required list because the handler falls back to the working
  // directory.
  return tool(kSessionContextTool,
              "Get session context including current task state, recent decisions, and relevant "
              "memories.",
              schema(std::move(properties), {"session_id"}));
}

json save_lifeboat() {
  // Only session_id is listed as required, so a client may leave out the summary in an emergency.
  json properties{{"session_id", property("string", "Claude Code session ID")},
                  {"summary", property("string", "Brief summary of current work state")}};
  return tool(kSaveLifeboatTool, "Emergency save of session state before context compaction.",
              schema(std::move(properties), {"session_id"}));
}

}  // namespace

json tool_catalogue() {
  // The entries are rebuilt on each call, so the caller owns the value and may change or move it.
  // Their order here is the order clients see.
  json tools = json::array({search_memories(), project_context(), recent_memories(),
                            session_context(), save_lifeboat()});
  return json{{"tools", std::move(tools)}};
}

}  // namespace ormelk::mcp
