/*
 * Builds the prompt for one segment of a session and the JSON reply for its result.
 * build_chunk_prompt picks a template by format and fills its five placeholders with the outputs
 * of the small text helpers and the segment itself.
 */
#include "ai/exports/chunk.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "ai/cli/template_fill.hpp"

namespace ormelk::ai {
namespace {

// The placeholders are filled by position: number, total, position text, size instruction,
// content. Both templates must keep this order, which build_chunk_prompt relies on.
constexpr std::string_view kTechnicalSummaryChunk =
    R"PROMPT(Analyze this PARTIAL segment (chunk {}/{}) of an AI coding session.

{}

{}

Extract:
1. Key decisions made in this segment
2. Important code changes (include brief snippets, max 10 lines each)
3. Problems encountered and solutions found
4. Significant tool usage

Output as structured markdown sections. Be concise - focus on the most important points.

Segment content:
{})PROMPT";

constexpr std::string_view kHighlightReelChunk =
    R"PROMPT(Extract highlights from this PARTIAL segment (chunk {}/{}) of an AI coding session.

{}

{}

For each highlight include:
- **What**: The specific event (1-2 sentences)
- **Why**: The impact (1 sentence)
- **Code**: Only if essential (max 10 lines)

Focus on: breakthroughs, problems solved, clever solutions, key decisions.
Output as concise bullet points.

Segment content:
{})PROMPT";

}  // namespace

std::string chunk_number_text(std::uint64_t chunk_index) {
  // Adding 1 to the largest index would wrap to 0, so its successor is written out as text.
  if (chunk_index == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
  return std::to_string(chunk_index + 1);
}

std::string_view chunk_position_text(bool is_first, bool is_last) {
  // First wins over last, so a session that fits in a single chunk is announced as the START.
  if (is_first) return "This is the START of the session - capture initial context and setup.";
  if (is_last) return "This is the END of the session - capture final state and outcomes.";
  return "This is a MIDDLE segment - focus on key events and changes.";
}

std::string chunk_size_instruction(std::uint64_t target_output_chars) {
  // Counts five characters to a word, rounded down: 12000 characters give "~2400 words".
  return fill_template(
      "IMPORTANT: Keep your output under {} characters (~{} words) to fit merge limits.",
      {std::to_string(target_output_chars), std::to_string(target_output_chars / 5)});
}

std::string build_chunk_prompt(ExportFormat format, const ChunkRequest& request) {
  const std::string_view tmpl =
      format == ExportFormat::HighlightReel ? kHighlightReelChunk : kTechnicalSummaryChunk;
  // The temporary strings live until the call has returned, so the views in the list stay valid
  // while the template is filled.
  return fill_template(
      tmpl, {chunk_number_text(request.chunk_index), std::to_string(request.total_chunks),
             chunk_position_text(request.is_first, request.is_last),
             chunk_size_instruction(request.target_output_chars), request.chunk_content});
}

std::string chunk_response_body(const ChunkResponse& response) {
  nlohmann::ordered_json body;
  body["content"] = response.content;
  body["chunk_index"] = response.chunk_index;
  body["provider"] = response.provider;
  body["generation_time_ms"] = response.generation_time_ms;
  // Invalid UTF-8 in the content is replaced by U+FFFD; the default handler would throw instead.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ormelk::ai
