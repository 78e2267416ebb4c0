// The prompt of a skill extraction and the transcript it carries.
//
// The transcript gives one line per user or assistant message in sequence
// order: "[seq] U: text" (or "A"), "[seq] A → Tool" for a tool call and
// "[seq] U ← Tool result" for a tool result. Cuts count characters (code
// points), never bytes, and never split one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ormelk::ai {

// The fixed instruction text (ASCII, 38 lines, each ended by a line feed,
// the last one "Session:"). It fixes the reply format that
// parse_skills_json reads.
extern const std::string_view kSkillExtractionPrompt;

// The instruction text followed directly by the transcript.
std::string build_skill_prompt(std::string_view transcript);

// Least number of transcript lines an extraction needs.
inline constexpr std::size_t kMinSkillTranscriptLines = 25;
// Cut of a plain message's text and of a tool result's text.
inline constexpr std::size_t kSkillLineChars = 200;
inline constexpr std::size_t kSkillToolResultChars = 100;
// Longest transcript in characters; a longer one is cut and marked.
inline constexpr std::size_t kMaxSkillTranscriptChars = 100000;

// `text` when it has at most 100 characters, else its first 100 and "...".
std::string truncate_with_ellipsis(std::string_view text);

// The line of one message, or none for a role other than exactly "user" or
// "assistant".
std::optional<std::string> skill_transcript_line(std::int64_t sequence_num, std::string_view role,
                                                 const std::optional<std::string>& content_preview,
                                                 const std::optional<std::string>& tool_name,
                                                 const std::optional<std::string>& tool_type);

// Joins lines with a line feed between neighbours and cuts the result.
class SkillTranscript {
 public:
  void add(std::string_view line);
  std::size_t lines() const { return lines_; }
  // The joined text; past kMaxSkillTranscriptChars, its first that many
  // characters and "...\n[Content truncated]".
  std::string finish() &&;

 private:
  std::string text_;
  std::size_t lines_ = 0;
};

}  // namespace ormelk::ai
