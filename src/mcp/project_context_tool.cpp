/*
 * Answers one tool call with a text digest of a project. The arguments are checked against a
 * one-field record, the path is looked up on the writer connection, and the id found there feeds
 * the gathering whose digest is then formatted. Refused arguments and a failed look-up give error
 * results, while an unknown path gives a plain one.
 */
#include "base/error.hpp"
#include "context/project_context.hpp"
#include "db/project_lookup.hpp"
#include "mcp/handlers.hpp"
#include "mcp/tool_params.hpp"

namespace ormelk::mcp {
namespace {

constexpr base::FieldSpec kProjectContextFields[] = {{"project_path", base::kText, true}};
constexpr base::RecordSpec kGetProjectContextParams{"struct GetProjectContextParams",
                                                    kProjectContextFields};

}  // namespace

CallToolResult mcp_get_project_context(nlohmann::json arguments, const SharedDatabase& db) {
  auto read = read_tool_params(kGetProjectContextParams, arguments);
  if (auto* refusal = std::get_if<std::string>(&read)) {
    return CallToolResult::error(invalid_parameters(*refusal));
  }
  // The record marks project_path as required text, so past the refusal check it is present and of
  // the right type.
  const std::string path = std::get<nlohmann::json>(read)["project_path"].get<std::string>();
  std::optional<db::ProjectMatch> project;
  try {
    project = db::find_project_by_path(*db->writer, path);
  } catch (const base::ServiceError& error) {
    return CallToolResult::error("Database error: " + base::failure_text(error));
  }
  if (!project) return CallToolResult::plain("No Dovra project found for path: " + path);
  context::ProjectDigest digest = context::gather_project_context(*db, project->id);
  return CallToolResult::plain(context::format_project_context(project->name, digest));
}

}  // namespace ormelk::mcp
