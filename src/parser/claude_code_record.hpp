#pragma once

// What one Claude Code transcript record becomes: at most one ParsedMessage,
// with its role, texts, tool fields, token usage and flags.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/records.hpp"
#include "parser/claude_code_parser.hpp"

namespace ormelk::parser {

// Records of one parse by their "uuid". The records are owned by the parse;
// keys and values point into them.
using RecordsByUuid = std::unordered_map<std::string_view, const nlohmann::json*>;

// What a tool result shows of the call it answers, taken from the call's
// "tool_use" block once, so that the block need not be kept.
struct AnsweredCall {
  std::optional<std::string> name;  // the call's "name" when it is text
  // The result's summary under `name`, or under "Tool" when there is none.
  std::string summary;
  // Without a name the result is shown under the name its own record
  // suggests: its summaries under "Read", "Bash" and "Write", in that order
  // (empty when the call has a name).
  std::vector<std::string> unnamed_summaries;

  bool operator==(const AnsweredCall&) const = default;
};

AnsweredCall answered_call(const nlohmann::json& tool_use_block);

// The call a tool result answers, by the result's "parentUuid": nothing when
// no record has that uuid or that record holds no "tool_use" block.
using FindCall = std::function<std::optional<AnsweredCall>(const std::string& parent_uuid)>;

// A FindCall over the records of one parse.
FindCall find_call_in(const RecordsByUuid& records);

// The line read as one JSON value (white space around it allowed), or nothing
// when it is not exactly one JSON value or nests deeper than the service
// reads (base/json_depth.hpp). A line that is not valid UTF-8 is read with
// U+FFFD in place of each ill-formed subpart.
std::optional<nlohmann::json> read_json_line(std::string_view line);

// The message of one record already read; nothing for a record that is not
// a non-empty JSON object or whose type yields no message. `byte_length` is
// its line's length.
std::optional<ParsedMessage> parse_record_value(const ClaudeCodeParser& parser,
                                                const nlohmann::json& record,
                                                std::uint64_t byte_length, std::uint64_t line_index,
                                                std::uint64_t byte_offset, const FindCall& calls);

// Text of a user or system record: "message"."content" as text, or the
// "text" blocks of a content array joined with "\n"; else the record's own
// "content" text; else empty.
std::string message_text(const nlohmann::json& record);

// Like message_text, but a content array gives its "text" blocks and its
// non-empty "thinking" blocks (as "Thinking...\n\n<thought>") joined with
// "\n\n".
std::string assistant_text(const nlohmann::json& record);

// The first "tool_use" block of "message"."content", or nullptr.
const nlohmann::json* tool_use_block(const nlohmann::json& record);

// One-line summary of a tool call (no result) or of its result.
std::string summarize_tool_call(std::string_view tool_name, const nlohmann::json* block,
                                std::optional<std::string_view> result);

}  // namespace ormelk::parser
