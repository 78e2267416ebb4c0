/*
 * Describes one session of a project as text. The project is found first, by the given path or
 * else the working directory, and is then passed whole to the gathering together with the session
 * id. An unknown project is a plain result, while refused arguments and database failures are
 * error results.
 */
#include "base/error.hpp"
#include "context/session_view.hpp"
#include "db/project_lookup.hpp"
#include "mcp/handlers.hpp"
#include "mcp/tool_params.hpp"

namespace ormelk::mcp {
namespace {

// Only session_id must be given. By position it comes first, so ["s1"] is a full call and ["s1",
// "/a"] adds the path.
constexpr base::FieldSpec kSessionContextFields[] = {
    {"session_id", base::kText, true},
    {"project_path", base::kText},
};
constexpr base::RecordSpec kGetSessionContextParams{"struct GetSessionContextParams",
                                                    kSessionContextFields};

}  // namespace

CallToolResult mcp_get_session_context(nlohmann::json arguments, const SharedDatabase& db) {
  auto read = read_tool_params(kGetSessionContextParams, arguments);
  if (auto* refusal = std::get_if<std::string>(&read)) {
    return CallToolResult::error(invalid_parameters(*refusal));
  }
  const nlohmann::json& params = std::get<nlohmann::json>(read);
  const std::string session_id = params["session_id"].get<std::string>();
  const std::string path = project_path_or_default(params);

  std::optional<db::ProjectMatch> project;
  try {
    project = db::find_project_by_path(*db->writer, path);
  } catch (const base::ServiceError& error) {
    return CallToolResult::error("Database error: " + base::failure_text(error));
  }
  if (!project) return CallToolResult::plain("No Dovra project found for path: " + path);
  try {
    context::SessionContextView view = context::gather_session_context(*db, session_id, *project);
    return CallToolResult::plain(context::format_session_context(project->name, view));
  } catch (const base::ServiceError& error) {
    // No prefix is added here, unlike for the look-up above, so the error's own text is all the
    // client sees.
    return CallToolResult::error(base::failure_text(error));
  }
}

}  // namespace ormelk::mcp
