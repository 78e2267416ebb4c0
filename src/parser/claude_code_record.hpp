#pragma once

// What one Claude Code transcript record becomes: at most one ParsedMessage,
// with its role, texts, tool fields, token usage and flags.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "model/records.hpp"
#include "parser/claude_code_parser.hpp"

namespace ormelk::parser {

// Records of one parse by their "uuid". The records are owned by the parse;
// keys and values point into them.
using RecordsByUuid = std::unordered_map<std::string_view, const nlohmann::json*>;

// The line read as one JSON value (white space around it allowed), or nothing
// when it is not exactly one JSON value or nests deeper than the service
// reads (base/json_depth.hpp).
std::optional<nlohmann::json> read_json_line(std::string_view line);

// The message of one line; nothing for a line that is not a non-empty JSON
// object or whose record type yields no message.
std::optional<ParsedMessage> parse_record(const ClaudeCodeParser& parser, std::string_view line,
                                          std::uint64_t line_index, std::uint64_t byte_offset,
                                          const RecordsByUuid& records);

// parse_record for a record already read; `byte_length` is its line's length.
std::optional<ParsedMessage> parse_record_value(const ClaudeCodeParser& parser,
                                                const nlohmann::json& record,
                                                std::uint64_t byte_length, std::uint64_t line_index,
                                                std::uint64_t byte_offset,
                                                const RecordsByUuid& records);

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
