// Export formats, their limits and the single-shot export prompts.
//
// An export turns a session's text, sent by the client, into the text
// itself ("raw"), a technical summary or a highlight reel written by the AI
// tool. This file holds what the generate, chunk and merge routes share: the
// names and providers, the limits the capabilities route announces, the cut
// of an over-long session text, and the reply records' exact JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/cli/outcome.hpp"

namespace ormelk::ai {

enum class ExportFormat { Raw, TechnicalSummary, HighlightReel };

// Bytes of session text one single-shot prompt carries.
inline constexpr std::size_t kMaxContentSize = 100000;
// Time limit of one AI call of an export, in seconds.
inline constexpr std::uint32_t kExportTimeoutSecs = 180;
// Appended where an over-long session text was cut at a line.
inline constexpr std::string_view kTruncationMarker = "\n\n[... content truncated for length ...]";

// "raw", "technical-summary", "highlight-reel".
std::string_view export_format_name(ExportFormat format);
// "none" for raw, "Claude Code" for the written formats.
std::string_view export_provider(ExportFormat format);

// Matches the name byte for byte (no case folding, no trimming). Fails with
// "Unknown format: {}" holding the text as received.
Outcome<ExportFormat> parse_export_format(std::string_view name);

// `content` unchanged up to kMaxContentSize bytes. A longer text is cut
// inside its first kMaxContentSize bytes (never inside a character): before
// the last "\n### " there, else before the last line feed there, each
// followed by the marker; with no line feed the window itself and "...".
std::string truncate_export_content(std::string_view content);

// The prompts' fixed texts, each ending with "Session content:\n".
extern const std::string_view kTechnicalSummaryPrompt;
extern const std::string_view kHighlightReelPrompt;

// The written format's prompt directly followed by the (already cut) text.
// `format` must not be Raw.
std::string build_export_prompt(ExportFormat format, std::string_view cut_content);

// {"max_content_size":100000,"timeout_secs":180,"supports_chunking":true}
std::string export_capabilities_body();

// One finished export.
struct ExportResponse {
  std::string content;
  std::string format;
  std::string provider;
  std::uint64_t generation_time_ms = 0;
};

// Keys in the order content, format, provider, generation_time_ms.
std::string export_response_body(const ExportResponse& response);

}  // namespace ormelk::ai
