/*
 * Builds the text sent to the AI tool. skill_transcript_line turns a message into one shortened
 * line, SkillTranscript joins such lines and caps the total, and build_skill_prompt puts the fixed
 * instructions in front. Lines go in through add in the order they should appear, and finish comes
 * last because it may move the text away.
 */
#include "ai/skills/prompt.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace ormelk::ai {
namespace {

// The text cut to `n` characters with "..." when it had more.
std::string cut_with_ellipsis(std::string_view text, std::size_t n) {
  // The cut is a prefix of the text, so equal byte sizes mean nothing was removed. Text of exactly
  // n characters thus gets no dots, and a cut one ends up n + 3 characters long.
  const std::string_view head = base::cut_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "...";
}

}  // namespace

// A const at namespace scope is normally private to its source file; the extern declaration in the
// header is what makes this one visible elsewhere.
const std::string_view kSkillExtractionPrompt =
    "Analyze this coding session and identify 1-3 SIGNIFICANT workflow patterns that could "
    "become reusable Claude Code skills.\n"
    "\n"
    "QUALITY REQUIREMENTS:\n"
    "- Only extract patterns you're highly confident about (>= 0.9)\n"
    "- Pattern must be clearly repeatable with 3-8 distinct steps\n"
    "- Must solve a specific, recurring development task\n"
    "- Skip generic patterns like \"debugging\" or \"testing\"\n"
    "\n"
    "OUTPUT FORMAT (JSON array):\n"
    "[\n"
    "  {\n"
    "    \"name\": \"reviewing-pull-requests\",\n"
    "    \"description\": \"Reviews pull request changes for code quality, security issues, and "
    "adherence to project conventions. Provides actionable feedback with specific file and line "
    "references.\",\n"
    "    \"steps\": [\n"
    "      \"Fetch PR diff and changed files\",\n"
    "      \"Analyze code changes for bugs and security issues\",\n"
    "      \"Check adherence to project style guide\",\n"
    "      \"Provide specific feedback with line references\"\n"
    "    ],\n"
    "    \"confidence\": 0.92\n"
    "  }\n"
    "]\n"
    "\n"
    "NAMING RULES:\n"
    "- Use gerund form: verb-ing + object (e.g., \"reviewing-pull-requests\", "
    "\"deploying-releases\")\n"
    "- Lowercase with hyphens only\n"
    "- Be specific, not generic\n"
    "\n"
    "DESCRIPTION RULES:\n"
    "- Write in THIRD PERSON (e.g., \"Deploys...\" not \"Deploy...\" or \"Use this to...\")\n"
    "- First sentence: what it does\n"
    "- Second sentence: context/when to use it\n"
    "- Max 150 characters\n"
    "\n"
    "Return [] if no high-confidence patterns found.\n"
    "Output ONLY valid JSON, no markdown or explanation.\n"
    "\n"
    "Session:\n";

std::string build_skill_prompt(std::string_view transcript) {
  std::string prompt;
  prompt.reserve(kSkillExtractionPrompt.size() + transcript.size());
  prompt.append(kSkillExtractionPrompt);
  prompt.append(transcript);
  return prompt;
}

std::string truncate_with_ellipsis(std::string_view text) {
  return cut_with_ellipsis(text, kSkillToolResultChars);
}

std::optional<std::string> skill_transcript_line(std::int64_t sequence_num, std::string_view role,
                                                 const std::optional<std::string>& content_preview,
                                                 const std::optional<std::string>& tool_name,
                                                 const std::optional<std::string>& tool_type) {
  std::string_view label;
  if (role == "user") {
    label = "U";
  } else if (role == "assistant") {
    label = "A";
  } else {
    return std::nullopt;
  }
  // A missing preview is treated as empty text, so the message still yields a line, such as "[7]
  // U: ".
  const std::string_view content = content_preview ? std::string_view(*content_preview) : "";
  // An absent tool type compares unequal to any text, so it needs no check of its own. A tool name
  // with an absent or different type falls through to the plain message form.
  if (tool_name && tool_type == "use") {
    return fmt::format("[{}] {} \u2192 {}", sequence_num, label, *tool_name);
  }
  if (tool_name && tool_type == "result") {
    return fmt::format("[{}] {} \u2190 {} {}", sequence_num, label, *tool_name,
                       truncate_with_ellipsis(content));
  }
  return fmt::format("[{}] {}: {}", sequence_num, label,
                     cut_with_ellipsis(content, kSkillLineChars));
}

void SkillTranscript::add(std::string_view line) {
  // Counted before the size test, so lines() tells how many lines were offered, even those left
  // out of a full transcript.
  ++lines_;
  // Past this many bytes the text has more characters than the cut keeps
  // (a character takes at most 4), so later lines are only counted.
  if (text_.size() > 4 * kMaxSkillTranscriptChars) return;
  // Tests the count rather than the text, so an empty first line still gets its separator: "" and
  // then "x" give a line feed followed by "x".
  if (lines_ > 1) text_ += '\n';
  text_.append(line);
}

// Callable only on an rvalue, as with std::move(transcript).finish(), because an uncut text is
// moved out and the object is spent.
std::string SkillTranscript::finish() && {
  // Once add has stopped appending, the text holds over 400000 bytes, which is more than 100000
  // characters of UTF-8, so the cut and its marker are certain to follow.
  const std::string_view head = base::cut_chars(text_, kMaxSkillTranscriptChars);
  if (head.size() == text_.size()) return std::move(text_);
  std::string cut(head);
  // The marker comes on top of the limit: a cut transcript has 100000 + 23 characters.
  cut += "...\n[Content truncated]";
  return cut;
}

}  // namespace ormelk::ai
