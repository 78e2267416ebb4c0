// Reading the AI tool's reply to a memory-extraction prompt.
//
// The reply is a JSON array of memory objects, or an object whose
// "memories" member is that array, possibly inside the first Markdown code
// block. Only the shape is checked here; the confidence floor and the
// duplicate tests belong to the extraction run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ormelk::ai {

// One candidate memory as the AI wrote it. "type", "title" and "content"
// are required strings; "context" and "file_reference" are strings or null;
// "tags" is an array of strings (empty when absent); "confidence" is any
// number (0.7 when absent). Other keys are skipped.
struct RawMemory {
  std::string memory_type;
  std::string title;
  std::string content;
  std::optional<std::string> context;
  std::vector<std::string> tags;
  double confidence = 0.7;
  std::optional<std::string> file_reference;
};

inline constexpr std::string_view kMemoryReplyError = "Failed to parse memories JSON";

// Memories one reply may add: far more than the prompt asks for, few enough
// that handling them all keeps an AI permit for minutes, not hours. The
// extraction takes the first ones of a longer reply and drops the rest.
inline constexpr std::size_t kMaxMemoriesPerReply = 200;

// The JSON text inside the reply: when some line begins with three
// backticks, the lines of the first fenced block (an opening line of the
// marker, optionally followed by "json", up to the closing marker line or
// the end); otherwise the whole reply.
std::string memory_reply_json_text(std::string_view reply);

// The candidates in reply order (possibly none), or kMemoryReplyError. A
// single malformed memory, a key given twice in one object, or anything but
// white space around the JSON fails the whole reply. Pure.
std::variant<std::vector<RawMemory>, std::string> parse_memories_json(std::string_view reply);

// Tags as a compact JSON array ("[]" when empty, and when the writer
// refuses the text).
std::string tags_to_json(const std::vector<std::string>& tags);

}  // namespace ormelk::ai
