#include "api/routes/session_common.hpp"

#include "base/text.hpp"

namespace ormelk::api::session_detail {

using nlohmann::json;

HttpResponse failure_response(const base::ServiceError& error) {
  if (error.kind() == base::ErrorKind::Database) return error_response(500, error.detail());
  return error_response(500, error.message());
}

HttpResponse failure_response(const std::exception& error) {
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    return failure_response(*service);
  }
  return error_response(500, error.what());
}

ReadResult<std::string> read_path_utf8(const PathParams& params, std::string_view name) {
  auto value = read_path_text(params, name);
  if (auto* text = std::get_if<std::string>(&value); text && !base::is_valid_utf8(*text)) {
    return text_response(400, "Invalid URL: Cannot parse `" + base::to_utf8_lossy(*text) +
                                  "` to a `String`: invalid utf-8");
  }
  return value;
}

json ephemeral_session_json(const ephemeral::EphemeralSession& session) {
  json out = json::object();
  out["ai_tool"] = base::to_utf8_lossy(session.ai_tool);
  out["created_at"] = session.created_at;
  out["file_path"] = base::to_utf8_lossy(session.file_path);
  out["has_code"] = session.has_code;
  out["has_errors"] = session.has_errors;
  out["id"] = base::to_utf8_lossy(session.id);
  out["message_count"] = session.message_count;
  out["project_id"] = session.project_id;
  out["title"] = session.title ? json(base::to_utf8_lossy(*session.title)) : json(nullptr);
  return out;
}

}  // namespace ormelk::api::session_detail
