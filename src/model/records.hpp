#pragma once

// Records produced by a transcript parse and consumed by storage.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::parser {

// One message of a transcript. The first 17 members follow the columns of
// session_messages in order; line_index is the 0-based index of the record's
// line among the lines handed to the parser.
struct ParsedMessage {
  std::string role;
  std::string content_preview;
  std::string search_content;
  bool has_code = false;
  bool has_error = false;
  bool has_file_changes = false;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_type;
  std::optional<std::string> tool_summary;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_length = 0;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
  std::optional<std::string> model;
  std::string timestamp;
  std::uint64_t line_index = 0;
};

// A parsed message as a client sends it to the append route: the same 17
// members, with the texts optional and signed offsets.
struct ParsedMessageInput {
  std::string role;
  std::optional<std::string> content_preview;
  std::optional<std::string> search_content;
  bool has_code = false;
  bool has_error = false;
  bool has_file_changes = false;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_type;
  std::optional<std::string> tool_summary;
  std::int64_t byte_offset = 0;
  std::int64_t byte_length = 0;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
  std::optional<std::string> model;
  std::string timestamp;
};

// The result of one parse, owned by the caller.
struct ParsedSession {
  std::vector<ParsedMessage> messages;
  std::optional<std::string> title;
  std::optional<std::string> started_at;
  std::optional<std::int64_t> duration_ms;
  bool has_code = false;
  bool has_errors = false;
};

}  // namespace ormelk::parser
