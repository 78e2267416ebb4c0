/*
 * Holds the fixed prompts and the naming, cutting and JSON rules that exports share. A written
 * export has its session text shortened by truncate_export_content and then appended to a prompt
 * by build_export_prompt, which does no cutting itself. The format names are spelled in
 * export_format_name, and parse_export_format matches against them, so the two directions cannot
 * drift apart.
 */
#include "ai/exports/format.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace ormelk::ai {

// The session text is appended directly after the closing line feed, so instructions added here
// have to stay above "Session content:".
const std::string_view kTechnicalSummaryPrompt =
    R"PROMPT(Create a technical summary of this AI coding session (target: 2-5 pages).

Include these sections:
1. **Overview** (2-3 sentences): What was built or accomplished
2. **Key Decisions**: Architecture choices and trade-offs
3. **Important Changes**: File edits, new code (include brief snippets)
4. **Problems & Solutions**: Issues and how they were resolved
5. **Tools Used**: Summary of significant tool calls
6. **Final State**: What was accomplished, any remaining work

Write in professional technical documentation style. Use markdown formatting.

IMPORTANT: Never include literal triple backticks as examples within code blocks. If showing code block syntax, describe it in words instead.

Session content:
)PROMPT";

const std::string_view kHighlightReelPrompt =
    R"PROMPT(Create a highlight reel of this AI coding session for a dev blog post.

CRITICAL: Output ONLY the content. No meta-commentary like "Here's what I found" or "Why this story works". Just the actual blog post content.

Required structure:
1. **Title**: Catchy headline summarizing the journey (e.g., "Building X: From Y to Z")
2. **TL;DR**: 1-2 sentences summarizing what was built and the key insight
3. **The Challenge**: What problem was being solved
4. **The Journey**: 2-4 sections with markdown headers telling the story
- Include specific numbers/metrics when available
- Include 2-3 relevant code snippets
- Show the progression and pivotal moments
5. **Key Takeaway**: The main lesson learned (1-2 paragraphs)
6. **Impact section** at the end with: Tech stack, files changed, what was accomplished

Style:
- First person, conversational but professional
- Concrete details over vague descriptions
- Show don't tell - use actual code and numbers
- Target length: 1-2 pages
- Never include literal triple backticks as examples within code blocks

Session content:
)PROMPT";

std::string_view export_format_name(ExportFormat format) {
  switch (format) {
    case ExportFormat::Raw:
      return "raw";
    case ExportFormat::TechnicalSummary:
      return "technical-summary";
    case ExportFormat::HighlightReel:
      return "highlight-reel";
  }
  // Reached only for a value outside the enumerators.
  return "raw";
}

std::string_view export_provider(ExportFormat format) {
  return format == ExportFormat::Raw ? "none" : "Claude Code";
}

Outcome<ExportFormat> parse_export_format(std::string_view name) {
  // A new format has to be added to this list as well as to export_format_name, or its name will
  // be refused as unknown.
  for (ExportFormat f :
       {ExportFormat::Raw, ExportFormat::TechnicalSummary, ExportFormat::HighlightReel}) {
    if (name == export_format_name(f)) return f;
  }
  return Outcome<ExportFormat>::fail("Unknown format: " + std::string(name));
}

std::string truncate_export_content(std::string_view content) {
  // Exactly 100000 bytes still pass unchanged and without a marker.
  if (content.size() <= kMaxContentSize) return std::string(content);
  const std::string_view window = base::cut_bytes(content, kMaxContentSize);
  // A heading is preferred even when later line feeds would keep more text. With the last "\n### "
  // at byte 60000 and the last line feed at 99000, the cut falls at 60000, which drops the section
  // that the window would have split.
  std::size_t cut = window.rfind("\n### ");
  if (cut == std::string_view::npos) cut = window.rfind('\n');
  // A text without any line feed has no better place to cut, so it keeps the whole window.
  if (cut == std::string_view::npos) return std::string(window) + "...";
  std::string out(window.substr(0, cut));
  // The limit applies to the session text alone; the marker is added on top, so the result can be
  // slightly longer than kMaxContentSize.
  out.append(kTruncationMarker);
  return out;
}

std::string build_export_prompt(ExportFormat format, std::string_view cut_content) {
  // Any format but HighlightReel gets the technical summary, so callers have to deal with Raw
  // beforehand.
  const std::string_view prompt =
      format == ExportFormat::HighlightReel ? kHighlightReelPrompt : kTechnicalSummaryPrompt;
  std::string out;
  out.reserve(prompt.size() + cut_content.size());
  out.append(prompt);
  out.append(cut_content);
  return out;
}

std::string export_capabilities_body() {
  nlohmann::ordered_json body;
  // Taken from the constants that the cut and the AI calls use, so the announced limits follow any
  // change to them.
  body["max_content_size"] = kMaxContentSize;
  body["timeout_secs"] = kExportTimeoutSecs;
  body["supports_chunking"] = true;
  return body.dump();
}

std::string export_response_body(const ExportResponse& response) {
  nlohmann::ordered_json body;
  body["content"] = response.content;
  body["format"] = response.format;
  body["provider"] = response.provider;
  body["generation_time_ms"] = response.generation_time_ms;
  // The content may hold invalid UTF-8, which is replaced here because the default handler would
  // throw. The ordered JSON type keeps the keys in the order they were set.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ormelk::ai
