// The prompt of a memory extraction: the fixed instruction text, then the
// session transcript inside <session_content> tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ormelk::ai {

// The instruction text that opens every memory prompt (ASCII, 35 lines, no
// final line feed). It fixes the reply format that parse_memories_json reads.
extern const std::string_view kMemoryExtractionPrompt;

// The instruction text, a blank line, the transcript between
// "<session_content>" and "</session_content>" lines, a blank line and
// "Respond with a JSON array of memories:".
std::string build_memory_prompt(std::string_view transcript);

// Least number of user and assistant messages a transcript must have.
inline constexpr std::size_t kMinTranscriptMessages = 25;
// Longest transcript, in bytes; the end of a longer one is cut off.
inline constexpr std::size_t kMaxTranscriptBytes = 150000;

// Builds the transcript text from a session's messages in sequence order.
// Only roles "user" and "assistant" (exactly) give entries; entries are
// separated by a blank line.
class MemoryTranscript {
 public:
  // Adds one message; other roles are passed over.
  void add(std::int64_t sequence_num, std::string_view role,
           const std::optional<std::string>& content_preview,
           const std::optional<std::string>& tool_name);

  std::size_t entries() const { return entries_; }

  // The joined text cut to kMaxTranscriptBytes on a character boundary.
  std::string finish() &&;

 private:
  std::string text_;
  std::size_t entries_ = 0;
};

}  // namespace ormelk::ai
