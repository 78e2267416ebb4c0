/*
 * Turns the in-memory store's records into the JSON views of the routes. Sessions and messages are
 * written member by member into the caller's JsonWriter, so that many views can go into one page
 * without building a tree, while a project becomes a json object.
 */
#include "store/views.hpp"

#include <nlohmann/json.hpp>

namespace ormelk::store {

using base::JsonWriter;
using nlohmann::json;

// The writer replaces ill-formed UTF-8 as the lossy decoding does, so texts
// go to it as they are kept.
namespace {

// A missing value is written as null and not left out: the key is already written by the caller
// and needs a value after it.
void optional_text(JsonWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void optional_int(JsonWriter& out, const std::optional<std::int64_t>& value) {
  if (value) {
    out.integer(*value);
  } else {
    out.null();
  }
}

}  // namespace

// The keys are written in alphabetical order by hand, the order a json object would give. A new
// member belongs at its sorted place.
void write_ephemeral_session(JsonWriter& out, const ephemeral::EphemeralSession& session) {
  out.begin_object();
  out.key("ai_tool");
  out.string(session.ai_tool);
  out.key("created_at");
  out.string(session.created_at);
  out.key("file_path");
  out.string(session.file_path);
  out.key("has_code");
  out.boolean(session.has_code);
  out.key("has_errors");
  out.boolean(session.has_errors);
  out.key("id");
  out.string(session.id);
  out.key("message_count");
  out.integer(session.message_count);
  out.key("project_id");
  out.string(session.project_id);
  out.key("title");
  optional_text(out, session.title);
  out.end_object();
}

void write_ephemeral_message(JsonWriter& out, const ephemeral::EphemeralMessage& m,
                             const std::string& session_id) {
  out.begin_object();
  out.key("byte_length");
  out.integer(m.byte_length);
  out.key("byte_offset");
  out.integer(m.byte_offset);
  out.key("cache_creation_tokens");
  optional_int(out, m.cache_creation_tokens);
  out.key("cache_read_tokens");
  optional_int(out, m.cache_read_tokens);
  out.key("content_preview");
  // Unlike the other optional texts, a missing preview becomes an empty string, not null. Both
  // arms are string_views, so the preview is not copied into a temporary string.
  out.string(m.content_preview ? std::string_view(*m.content_preview) : std::string_view());
  out.key("has_code");
  out.boolean(m.has_code);
  out.key("has_error");
  out.boolean(m.has_error);
  out.key("has_file_changes");
  out.boolean(m.has_file_changes);
  out.key("input_tokens");
  optional_int(out, m.input_tokens);
  out.key("model");
  optional_text(out, m.model);
  out.key("output_tokens");
  optional_int(out, m.output_tokens);
  out.key("role");
  out.string(m.role);
  out.key("sequence_num");
  out.integer(m.sequence_num);
  out.key("session_id");
  // The session id comes from the caller, not from the message record.
  out.string(session_id);
  out.key("timestamp");
  out.string(m.timestamp);
  out.key("tool_name");
  optional_text(out, m.tool_name);
  out.key("tool_summary");
  optional_text(out, m.tool_summary);
  out.key("tool_type");
  optional_text(out, m.tool_type);
  out.end_object();
}

// Here the json object sorts the keys itself, so the order of assignment does not matter.
json ephemeral_project_json(const ephemeral::EphemeralProject& project) {
  json out = json::object();
  out["created_at"] = project.created_at;
  out["folder_path"] = project.folder_path;
  out["id"] = project.id;
  out["name"] = project.name;
  return out;
}

}  // namespace ormelk::store
