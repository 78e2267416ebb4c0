/*
 * Answers a tool call by checking its arguments against a field table, saving through
 * context::save_lifeboat and wrapping the outcome as text. Refused arguments and a ServiceError
 * become error results, while a session without context gets a plain one.
 */
#include <fmt/format.h>

#include "base/error.hpp"
#include "context/lifeboat.hpp"
#include "mcp/handlers.hpp"
#include "mcp/tool_params.hpp"

namespace ormelk::mcp {
namespace {

constexpr base::FieldSpec kLifeboatFields[] = {
    {"session_id", base::kText, true},
    {"summary", base::kText},
};
constexpr base::RecordSpec kSaveLifeboatParams{"struct SaveLifeboatParams", kLifeboatFields};

}  // namespace

CallToolResult mcp_save_lifeboat(nlohmann::json arguments, const SharedDatabase& db) {
  auto read = read_tool_params(kSaveLifeboatParams, arguments);
  if (auto* refusal = std::get_if<std::string>(&read)) {
    return CallToolResult::error(invalid_parameters(*refusal));
  }
  const nlohmann::json& params = std::get<nlohmann::json>(read);
  // A const json doesn't check for a missing key in operator [], so this relies on
  // read_tool_params having refused a call without session_id.
  const std::string session_id = params["session_id"].get<std::string>();
  std::optional<std::string> summary;
  // The optional field needs the contains test for the same reason; an absent summary is passed on
  // as none.
  if (params.contains("summary")) summary = params["summary"].get<std::string>();
  try {
    std::optional<std::string> saved = context::save_lifeboat(*db, session_id, summary);
    if (!saved) {
      return CallToolResult::plain(fmt::format(
          "No session context found for session {}. Cannot save lifeboat.", session_id));
    }
    return CallToolResult::plain(fmt::format(
        "Lifeboat saved successfully for session {}.\n\nResume context: {}", session_id, *saved));
  } catch (const base::ServiceError& error) {
    return CallToolResult::error(base::failure_text(error));
  }
}

}  // namespace ormelk::mcp
