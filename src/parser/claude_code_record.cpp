/*
 * Turns one JSON record of a transcript into at most one message. read_json_line produces the
 * record, and parse_record_value picks a builder by its "type"; user records split further into
 * meta prompts, notifications, tool results and plain text. A tool result reaches the call it
 * answers through the FindCall it is given, which yields an AnsweredCall prepared by
 * answered_call. The lookup helpers return pointers into the record, so the record must stay alive
 * and unchanged while they are in use.
 */
#include "parser/claude_code_record.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "base/json_depth.hpp"
#include "base/text.hpp"
#include "parser/text.hpp"

namespace ormelk::parser {
namespace {

using nlohmann::json;

// Gives nullptr for a missing key and for a value that is not an object, so lookups can be chained
// without type checks. A key whose value is JSON null still gives a pointer.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool has_type(const json& block, std::string_view type) {
  const std::string* t = text_member(block, "type");
  return t != nullptr && *t == type;
}

// A signed 64-bit count from a JSON integer; nothing for anything else.
std::optional<std::int64_t> token_count(const json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested first because is_number_integer() is also true for unsigned values, and reading those
  // as signed would turn 9223372036854775808 negative. That value gives nothing here, as does a
  // floating-point 12.0.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::string_view file_name_of(std::string_view file_path) {
  // "/src/a.cpp" gives "a.cpp"; a path without a slash is returned whole, and one that ends in a
  // slash gives an empty name. The view points into the argument.
  const std::size_t slash = file_path.rfind('/');
  return slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The "text" of every text block of `content`, in order.
std::vector<std::string_view> text_blocks(const json& content) {
  // The views point into `content`, which must be an array that outlives them. A text block whose
  // "text" is missing or not a string adds nothing, not even an empty part.
  std::vector<std::string_view> parts;
  for (const json& block : content) {
    if (!has_type(block, "text")) continue;
    if (const std::string* text = text_member(block, "text")) parts.push_back(*text);
  }
  return parts;
}

// The text of a record without usable "message"."content".
std::string own_content(const json& record) {
  const std::string* content = text_member(record, "content");
  return content != nullptr ? *content : std::string();
}

// Returns nullptr when "message" is missing or not an object; otherwise the content may be of any
// JSON type, so callers test for string or array.
const json* message_content(const json& record) {
  const json* message = member(record, "message");
  return message != nullptr ? member(*message, "content") : nullptr;
}

ParsedMessage base_message(std::string role, std::uint64_t byte_length, std::uint64_t line_index,
                           std::uint64_t byte_offset, const json& record) {
  ParsedMessage m;
  m.role = std::move(role);
  m.byte_offset = static_cast<std::int64_t>(byte_offset);
  m.byte_length = static_cast<std::int64_t>(byte_length);
  m.line_index = line_index;
  // A record without a text timestamp leaves the field empty.
  if (const std::string* ts = text_member(record, "timestamp")) m.timestamp = *ts;
  return m;
}

void set_text(ParsedMessage& m, std::string text) {
  // The preview is made first, because the next line moves the text away.
  m.content_preview = make_content_preview(text);
  m.search_content = std::move(text);
}

// "<task-notification>...</task-notification>": the trimmed inner text of the
// first complete notification, or the whole text when none is closed.
std::string notification_text(const std::string& text) {
  constexpr std::string_view kOpen = "<task-notification>";
  constexpr std::string_view kClose = "</task-notification>";
  const std::size_t open = text.find(kOpen);
  if (open != std::string::npos) {
    const std::size_t inner = open + kOpen.size();
    // Searching from `inner` ignores a closing tag that stands before the opening one.
    // "a<task-notification> hi </task-notification>b" gives "hi".
    const std::size_t close = text.find(kClose, inner);
    if (close != std::string::npos) {
      return std::string(trim_white_space(std::string_view(text).substr(inner, close - inner)));
    }
  }
  return text;
}

// A string is taken as it is, and an array gives its text blocks one per line, dropping other
// kinds of block. Any other value is shown as JSON, so a null content becomes "null", while a
// missing one gives empty text.
std::string tool_result_text(const json& block) {
  const json* content = member(block, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) return join(text_blocks(*content), "\n");
  return content->dump();
}

// Tool name guessed from the shape of a result when its call is unknown.
std::optional<std::string> tool_name_from_result(const json& record) {
  const json* result = member(record, "toolUseResult");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  // The tests run from the most specific shape to the least, so a result with both "exitCode" and
  // "error" counts as "Bash". Only the presence of these keys matters: "error": null still leads
  // to "Write".
  if (const json* file = member(*result, "file"); file != nullptr && member(*file, "filePath")) {
    return "Read";
  }
  if (member(*result, "exitCode")) return "Bash";
  if (member(*result, "success") || member(*result, "error")) return "Write";
  return std::nullopt;
}

// The summary of a result shown under `fallback` (a name tool_name_from_result
// gives, or none) when its call has no name.
const std::string& unnamed_summary(const AnsweredCall& call,
                                   const std::optional<std::string>& fallback) {
  // For a call without a name only, since answered_call fills unnamed_summaries in no other case.
  // The indexes follow its order: Read, Bash, Write. The returned reference points into `call`.
  if (!fallback) return call.summary;
  if (*fallback == "Read") return call.unnamed_summaries[0];
  if (*fallback == "Bash") return call.unnamed_summaries[1];
  return call.unnamed_summaries[2];
}

// Fills in a message for the result held in `block`. The tool name comes from the call when it has
// one, else from the shape of the result; the summary comes from the call whenever one is found.
// The text supplies the flags for code and errors, the preview and the search content.
ParsedMessage tool_result_message(const ClaudeCodeParser& parser, const json& record,
                                  const json& block, const FindCall& calls, ParsedMessage m) {
  std::string text = tool_result_text(block);
  std::optional<AnsweredCall> call;
  if (const std::string* parent = text_member(record, "parentUuid")) call = calls(*parent);
  // The name of a call wins over a guess, so the shape is examined only when the call is unknown
  // or nameless.
  const std::optional<std::string> fallback =
      call && call->name ? std::nullopt : tool_name_from_result(record);
  if (!call) {
    m.tool_name = fallback;
    // Without a block there is no input to quote, so the summary is generic: "Reading file" for a
    // guessed "Read", "Used Tool" when nothing could be guessed.
    m.tool_summary =
        summarize_tool_call(m.tool_name ? std::string_view(*m.tool_name) : "Tool", nullptr, text);
  } else if (call->name) {
    m.tool_name = call->name;
    m.tool_summary = call->summary;
  } else {
    m.tool_name = fallback;
    m.tool_summary = unnamed_summary(*call, fallback);
  }
  m.tool_type = "result";
  m.has_code = parser.code_pattern().search(text);
  // The flag rests on words in the text alone, so a result that says "0 errors" sets it too.
  m.has_error = parser.error_pattern().search(text);
  // Only a name taken from the call counts; a "Write" guessed from the shape of the result leaves
  // the flag false.
  m.has_file_changes =
      call && call->name &&
      (*call->name == "Edit" || *call->name == "NotebookEdit" || *call->name == "Write");
  // Comes after both searches, since it moves the text away.
  set_text(m, std::move(text));
  return m;
}

std::optional<ParsedMessage> user_message(const ClaudeCodeParser& parser, const json& record,
                                          const FindCall& calls, ParsedMessage m) {
  // The order of the tests decides how a record is classed: the meta flag goes before a
  // notification, a notification before a tool result, and plain user text is what remains. The
  // flag must be a JSON boolean; the string "true" does not count.
  if (const json* meta = member(record, "isMeta");
      meta != nullptr && meta->is_boolean() && meta->get<bool>()) {
    m.role = "system";
    m.tool_name = "skill-prompt";
    set_text(m, message_text(record));
    return m;
  }
  std::string text = message_text(record);
  // message_text reads only text blocks from an array, so the tag inside a tool result's content
  // does not trigger this branch.
  if (text.find("<task-notification>") != std::string::npos) {
    m.role = "system";
    m.tool_name = "task-notification";
    set_text(m, notification_text(text));
    return m;
  }
  if (const json* content = message_content(record); content != nullptr && content->is_array()) {
    for (const json& block : *content) {
      // The first tool_result block decides the whole message; further results and any text blocks
      // beside it are not stored, which keeps to one message per record.
      if (block.is_object() && has_type(block, "tool_result")) {
        return tool_result_message(parser, record, block, calls, std::move(m));
      }
    }
  }
  m.has_code = parser.code_pattern().search(text);
  set_text(m, std::move(text));
  return m;
}

// Preview of a tool call that comes without assistant text.
std::string tool_call_preview(const std::optional<std::string>& name, const json& block,
                              const std::string& summary) {
  const json* input = member(block, "input");
  if (name && input != nullptr && input->is_object()) {
    if (*name == "Write") {
      if (const std::string* path = text_member(*input, "file_path")) {
        if (const std::string* content = text_member(*input, "content")) {
          // Takes at most 150 code points and puts them on one line. The dots are added whatever
          // the length: content "a\nb" for "/x/n.txt" gives "Write n.txt: a b...".
          std::string head(first_code_points(*content, 150));
          for (char& c : head) {
            if (c == '\n') c = ' ';
          }
          std::string out = "Write ";
          out += file_name_of(*path);
          out += ": ";
          out += head;
          out += "...";
          return out;
        }
        return "Write " + std::string(file_name_of(*path));
      }
    } else if (*name == "Bash") {
      // The command is kept in full here, while the summary cuts it.
      if (const std::string* command = text_member(*input, "command")) return "$ " + *command;
    } else if (*name == "Read") {
      if (const std::string* path = text_member(*input, "file_path")) return "Read " + *path;
    }
  }
  // Covers other tools, nameless calls and inputs that lack the expected text member.
  return summary;
}

ParsedMessage assistant_message(const ClaudeCodeParser& parser, const json& record,
                                ParsedMessage m) {
  if (const json* message = member(record, "message")) {
    // A count that is absent or not an integer stays empty rather than becoming 0, so it is stored
    // as unknown.
    if (const json* usage = member(*message, "usage")) {
      m.input_tokens = token_count(member(*usage, "input_tokens"));
      m.output_tokens = token_count(member(*usage, "output_tokens"));
      m.cache_read_tokens = token_count(member(*usage, "cache_read_input_tokens"));
      m.cache_creation_tokens = token_count(member(*usage, "cache_creation_input_tokens"));
    }
    if (const std::string* model = text_member(*message, "model")) m.model = *model;
  }
  std::string atext = assistant_text(record);
  // Only the first tool_use block is described; the text and thinking of the same record still go
  // into this message.
  const json* block = tool_use_block(record);
  if (block == nullptr) {
    m.has_code = parser.code_pattern().search(atext);
    set_text(m, std::move(atext));
    return m;
  }
  const std::string* name = text_member(*block, "name");
  m.tool_name = name != nullptr ? std::optional<std::string>(*name) : std::nullopt;
  m.tool_type = "use";
  // No result is passed, which selects the wording for work under way, such as "Editing a.cpp...".
  m.tool_summary =
      summarize_tool_call(name != nullptr ? std::string_view(*name) : "Tool", block, std::nullopt);
  // Must precede the lines below, which append the call's JSON to atext: the preview shows what
  // was said, while the search content also covers the call's full input.
  m.content_preview = atext.empty() ? tool_call_preview(m.tool_name, *block, *m.tool_summary)
                                    : make_content_preview(atext);
  atext += ' ';
  atext += block->dump();
  m.search_content = std::move(atext);
  return m;
}

}  // namespace

AnsweredCall answered_call(const json& tool_use_block) {
  // A result's summary reads only whether a result exists, never its text.
  constexpr std::string_view kResult;
  AnsweredCall call;
  if (const std::string* name = text_member(tool_use_block, "name")) call.name = *name;
  call.summary = summarize_tool_call(call.name ? std::string_view(*call.name) : "Tool",
                                     &tool_use_block, kResult);
  // Without a name, the summary depends on a guess made from the result record, which is not at
  // hand here. One summary is therefore prepared for each name tool_name_from_result can give, in
  // the order unnamed_summary indexes.
  if (!call.name) {
    for (const char* fallback : {"Read", "Bash", "Write"}) {
      call.unnamed_summaries.push_back(summarize_tool_call(fallback, &tool_use_block, kResult));
    }
  }
  return call;
}

// The returned function refers to `records` and to the JSON values it points at, so both must
// outlive it and the values must not move. It gives nothing for an unknown uuid as well as for a
// record without a tool call.
FindCall find_call_in(const RecordsByUuid& records) {
  return [&records](const std::string& parent_uuid) -> std::optional<AnsweredCall> {
    const auto it = records.find(parent_uuid);
    if (it == records.end()) return std::nullopt;
    const json* block = tool_use_block(*it->second);
    if (block == nullptr) return std::nullopt;
    return answered_call(*block);
  };
}

std::optional<json> read_json_line(std::string_view line) {
  // A line that is not valid UTF-8 is read with U+FFFD in place of its bad
  // bytes: it costs its own bad characters, never the record.
  if (!base::is_valid_utf8(line)) {
    const std::string repaired = base::to_utf8_lossy(line);
    // The repaired copy passes the check above, so this goes one level deep; the value returned
    // owns its data and does not refer to `repaired`.
    return read_json_line(repaired);
  }
  // The reader and the value's own copy and output recurse per level, so
  // depth is bounded before anything is built.
  if (base::json_nests_too_deep(line)) return std::nullopt;
  // With exceptions off, a syntax error or an empty line yields a discarded value. Any valid JSON
  // is returned, even a bare number, so callers test for an object themselves.
  json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string message_text(const json& record) {
  if (const json* content = message_content(record)) {
    if (content->is_string()) return content->get<std::string>();
    // An array without text blocks gives empty text and does not fall back to the record's own
    // "content"; only a content of another type, or none, does.
    if (content->is_array()) return join(text_blocks(*content), "\n");
  }
  return own_content(record);
}

// Unlike message_text, this includes thinking and separates parts with a blank line: a thought "a"
// followed by text "b" gives "Thinking...\n\na\n\nb".
std::string assistant_text(const json& record) {
  const json* content = message_content(record);
  if (content == nullptr || !(content->is_string() || content->is_array())) {
    return own_content(record);
  }
  if (content->is_string()) return content->get<std::string>();
  std::vector<std::string> parts;
  for (const json& block : *content) {
    if (has_type(block, "text")) {
      if (const std::string* text = text_member(block, "text")) parts.push_back(*text);
    } else if (has_type(block, "thinking")) {
      // "text" stands in only when the "thinking" key is absent; a "thinking" value that is not a
      // string yields no part. Empty thoughts are skipped, but empty text blocks are kept and
      // still bring their separator.
      const std::string* thought = member(block, "thinking") != nullptr
                                       ? text_member(block, "thinking")
                                       : text_member(block, "text");
      if (thought != nullptr && !thought->empty()) parts.push_back("Thinking...\n\n" + *thought);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// The pointer leads into `record` and is valid only as long as it is. Blocks after the first
// tool_use are not looked at.
const json* tool_use_block(const json& record) {
  const json* content = message_content(record);
  if (content == nullptr || !content->is_array()) return nullptr;
  for (const json& block : *content) {
    if (block.is_object() && has_type(block, "tool_use")) return &block;
  }
  return nullptr;
}

// Describes a call in one short phrase. Whether `result` holds a value changes only the Write and
// Edit wording: "/x/a.cpp" gives "Editing a.cpp..." without one and "Successfully edited a.cpp"
// with one.
std::string summarize_tool_call(std::string_view tool_name, const json* block,
                                std::optional<std::string_view> result) {
  // Static so that `input` can refer to it below. A missing or non-object input then reads as
  // empty, and every branch falls to its generic phrase.
  static const json kNoInput = json::object();
  const json* found = block != nullptr ? member(*block, "input") : nullptr;
  const json& input = found != nullptr && found->is_object() ? *found : kNoInput;
  const std::string* file_path = text_member(input, "file_path");
  const auto with = [](std::string_view head, std::string_view value, std::string_view tail = {}) {
    std::string out(head);
    out += value;
    out += tail;
    return out;
  };
  if (tool_name == "Write") {
    if (file_path == nullptr) return "Writing file";
    return result ? with("File created successfully at: ", file_name_of(*file_path))
                  : with("Writing to ", file_name_of(*file_path), "...");
  }
  if (tool_name == "Edit") {
    if (file_path == nullptr) return "Editing file";
    return result ? with("Successfully edited ", file_name_of(*file_path))
                  : with("Editing ", file_name_of(*file_path), "...");
  }
  if (tool_name == "Read") {
    return file_path != nullptr ? with("Read ", file_name_of(*file_path)) : "Reading file";
  }
  if (tool_name == "Bash") {
    const std::string* command = text_member(input, "command");
    // Limits here are in bytes, not characters. Commands and task descriptions are cut at 50 and
    // Grep patterns at 30, while file names and Glob patterns are not cut.
    return command != nullptr ? truncate_bytes_with_ellipsis(*command, 50) : "Bash command";
  }
  if (tool_name == "Grep") {
    const std::string* pattern = text_member(input, "pattern");
    return pattern != nullptr ? with("Search: ", truncate_bytes_with_ellipsis(*pattern, 30))
                              : "Grep search";
  }
  if (tool_name == "Glob") {
    const std::string* pattern = text_member(input, "pattern");
    return pattern != nullptr ? with("Files: ", *pattern) : "File glob";
  }
  if (tool_name == "Task") {
    const std::string* description = text_member(input, "description");
    return description != nullptr ? truncate_bytes_with_ellipsis(*description, 50) : "Task agent";
  }
  return with("Used ", tool_name);
}

// Returns nothing for a record without a text "type" or with a type not handled below. Callers
// count such lines all the same, so line_index can have gaps between messages.
std::optional<ParsedMessage> parse_record_value(const ClaudeCodeParser& parser, const json& record,
                                                std::uint64_t byte_length, std::uint64_t line_index,
                                                std::uint64_t byte_offset, const FindCall& calls) {
  if (!record.is_object() || record.empty()) return std::nullopt;
  const std::string* type = text_member(record, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "user") {
    return user_message(parser, record, calls,
                        base_message("user", byte_length, line_index, byte_offset, record));
  }
  if (*type == "assistant") {
    return assistant_message(
        parser, record, base_message("assistant", byte_length, line_index, byte_offset, record));
  }
  if (*type == "system") {
    ParsedMessage m = base_message("system", byte_length, line_index, byte_offset, record);
    const std::string* content = text_member(record, "content");
    // Without text content the whole record is kept as JSON, so its details can still be searched.
    set_text(m, content != nullptr ? *content : record.dump());
    return m;
  }
  if (*type == "file-history-snapshot") {
    ParsedMessage m = base_message("system", byte_length, line_index, byte_offset, record);
    // Fixed texts replace the body of the snapshot, which is stored in neither field; byte_offset
    // and byte_length still locate the line.
    m.content_preview = "File history snapshot";
    m.search_content = "file history snapshot";
    m.tool_name = "file-history-snapshot";
    m.has_file_changes = true;
    return m;
  }
  return std::nullopt;
}

}  // namespace ormelk::parser
