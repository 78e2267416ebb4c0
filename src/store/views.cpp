#include "store/views.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace ormelk::store {

using nlohmann::json;

namespace {

json optional_text(const std::optional<std::string>& value) {
  return value ? json(base::to_utf8_lossy(*value)) : json(nullptr);
}

json optional_int(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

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

json ephemeral_message_json(const ephemeral::EphemeralMessage& m, const std::string& session_id) {
  json view = json::object();
  view["byte_length"] = m.byte_length;
  view["byte_offset"] = m.byte_offset;
  view["cache_creation_tokens"] = optional_int(m.cache_creation_tokens);
  view["cache_read_tokens"] = optional_int(m.cache_read_tokens);
  view["content_preview"] = base::to_utf8_lossy(m.content_preview.value_or(""));
  view["has_code"] = m.has_code;
  view["has_error"] = m.has_error;
  view["has_file_changes"] = m.has_file_changes;
  view["input_tokens"] = optional_int(m.input_tokens);
  view["model"] = optional_text(m.model);
  view["output_tokens"] = optional_int(m.output_tokens);
  view["role"] = base::to_utf8_lossy(m.role);
  view["sequence_num"] = m.sequence_num;
  view["session_id"] = session_id;
  view["timestamp"] = base::to_utf8_lossy(m.timestamp);
  view["tool_name"] = optional_text(m.tool_name);
  view["tool_summary"] = optional_text(m.tool_summary);
  view["tool_type"] = optional_text(m.tool_type);
  return view;
}

json ephemeral_project_json(const ephemeral::EphemeralProject& project) {
  json out = json::object();
  out["created_at"] = project.created_at;
  out["folder_path"] = project.folder_path;
  out["id"] = project.id;
  out["name"] = project.name;
  return out;
}

}  // namespace ormelk::store
