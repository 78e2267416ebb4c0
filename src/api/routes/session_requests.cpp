/*
 * Describes the queries and bodies of the session routes as constant tables and turns accepted
 * bodies into storage inputs. Each table row gives a key, its kind and whether it must be present,
 * and a RecordSpec wraps the table for the request readers. The two converters at the end trust
 * that a reader has already checked the body against the matching spec, so a table and its
 * converter have to change together. Specs that nest others are defined after them, since objects
 * in one source file are initialised in order of definition.
 */
#include "api/routes/session_requests.hpp"

namespace ormelk::api {

using nlohmann::json;

namespace {

// No defaults are kept in the tables; list_sessions fills in 50, 0 and false for an absent limit,
// offset and include_hidden.
constexpr FieldSpec kListSessionsFields[] = {
    {"project_id", kText, false},
    {"limit", kI64, false},
    {"offset", kI64, false},
    {"include_hidden", kBool, false},
};

constexpr FieldSpec kSessionMessagesFields[] = {
    {"limit", kI64, false},
    {"offset", kI64, false},
};

constexpr FieldSpec kSessionBytesFields[] = {
    {"offset", kI64, false},
};

// Because `q` is required, the search handler can read it with at() and no fallback.
constexpr FieldSpec kSessionSearchFields[] = {
    {"q", kText, true},
    {"limit", kI64, false},
};

// Both keys are optional, so a body may change one and leave the other unmentioned.
constexpr FieldSpec kUpdateSessionFields[] = {
    {"title", kText, false},
    {"is_hidden", kBool, false},
};

// Rows marked true are read with at() in append_input_of and rows marked false with
// optional_member. Making a required row optional without changing its read would let at() throw
// on an accepted body.
constexpr FieldSpec kParsedMessageFields[] = {
    {"role", kText, true},
    {"content_preview", kText, false},
    {"search_content", kText, false},
    {"has_code", kBool, true},
    {"has_error", kBool, true},
    {"has_file_changes", kBool, true},
    {"tool_name", kText, false},
    {"tool_type", kText, false},
    {"tool_summary", kText, false},
    {"byte_offset", kI64, true},
    {"byte_length", kI64, true},
    {"input_tokens", kI64, false},
    {"output_tokens", kI64, false},
    {"cache_read_tokens", kI64, false},
    {"cache_creation_tokens", kI64, false},
    {"model", kText, false},
    {"timestamp", kText, true},
};

}  // namespace

// A const at namespace scope has internal linkage by default; the extern declarations in the
// included header are what make these specs visible to other source files.
const RecordSpec kListSessionsQuery{"struct ListSessionsQuery", kListSessionsFields};
const RecordSpec kSessionMessagesQuery{"struct SessionMessagesQuery", kSessionMessagesFields};
const RecordSpec kSessionBytesQuery{"struct SessionBytesQuery", kSessionBytesFields};
const RecordSpec kSessionSearchQuery{"struct SessionSearchQuery", kSessionSearchFields};
const RecordSpec kUpdateSessionRequest{"struct UpdateSessionRequest", kUpdateSessionFields};
const RecordSpec kParsedMessageInput{"struct ParsedMessageInput", kParsedMessageFields};

namespace {

// Built at start-up from kParsedMessageInput, then used by the list type and by the append table
// below, so these definitions must keep their order.
const TypeSpec kParsedMessageType = record_of(kParsedMessageInput);
const TypeSpec kParsedMessageList = list_of(kParsedMessageType);

// Const and not constexpr, because the first row holds kParsedMessageList, which is not a
// compile-time constant.
const FieldSpec kAppendMessagesFields[] = {
    {"messages", kParsedMessageList, true},
    {"new_file_size", kI64, true},
    {"new_file_modified", kText, true},
};

constexpr FieldSpec kAgentSummaryFields[] = {
    {"agent_file_path", kText, true},      {"input_tokens", kI64, true},
    {"output_tokens", kI64, true},         {"cache_read_tokens", kI64, true},
    {"cache_creation_tokens", kI64, true}, {"model", kText, false},
};

// Treats an absent key and a null value alike: {} and {"model": null} both give nullopt, while
// {"model": ""} gives an empty string that is present. A value of the wrong type makes get throw.
template <class T>
std::optional<T> optional_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

const RecordSpec kAppendMessagesRequest{"struct AppendMessagesRequest", kAppendMessagesFields};
const RecordSpec kUpdateAgentSummaryRequest{"struct UpdateAgentSummaryRequest",
                                            kAgentSummaryFields};

// Expects a body accepted against kAppendMessagesRequest, since at() throws on a missing key.
// Messages keep the order of the array, and an empty array yields no messages but still carries
// the new file size and time.
db::AppendMessagesInput append_input_of(const json& body) {
  db::AppendMessagesInput input;
  for (const json& m : body.at("messages")) {
    model::MessageRecord message;
    message.role = m.at("role").get<std::string>();
    message.content_preview = optional_member<std::string>(m, "content_preview");
    message.search_content = optional_member<std::string>(m, "search_content");
    message.has_code = m.at("has_code").get<bool>();
    message.has_error = m.at("has_error").get<bool>();
    message.has_file_changes = m.at("has_file_changes").get<bool>();
    message.tool_name = optional_member<std::string>(m, "tool_name");
    message.tool_type = optional_member<std::string>(m, "tool_type");
    message.tool_summary = optional_member<std::string>(m, "tool_summary");
    message.byte_offset = m.at("byte_offset").get<std::int64_t>();
    message.byte_length = m.at("byte_length").get<std::int64_t>();
    message.input_tokens = optional_member<std::int64_t>(m, "input_tokens");
    message.output_tokens = optional_member<std::int64_t>(m, "output_tokens");
    message.cache_read_tokens = optional_member<std::int64_t>(m, "cache_read_tokens");
    message.cache_creation_tokens = optional_member<std::int64_t>(m, "cache_creation_tokens");
    message.model = optional_member<std::string>(m, "model");
    message.timestamp = m.at("timestamp").get<std::string>();
    // Moving is fine here because a fresh record is made on every pass.
    input.messages.push_back(std::move(message));
  }
  input.new_file_size = body.at("new_file_size").get<std::int64_t>();
  input.new_file_modified = body.at("new_file_modified").get<std::string>();
  return input;
}

// Expects a body accepted against kUpdateAgentSummaryRequest. The four counts are required, so a
// missing one throws and is never read as zero; only the model may be absent.
db::AgentSummaryInput agent_summary_input_of(const json& body) {
  db::AgentSummaryInput input;
  input.agent_file_path = body.at("agent_file_path").get<std::string>();
  input.input_tokens = body.at("input_tokens").get<std::int64_t>();
  input.output_tokens = body.at("output_tokens").get<std::int64_t>();
  input.cache_read_tokens = body.at("cache_read_tokens").get<std::int64_t>();
  input.cache_creation_tokens = body.at("cache_creation_tokens").get<std::int64_t>();
  input.model = optional_member<std::string>(body, "model");
  return input;
}

}  // namespace ormelk::api
