/*
 * Builds the prompt that consolidates the partial results of a chunked export. build_merge_prompt
 * picks a template by format, joins the parts with the separator that merge_separator gives, and
 * fills the template's two slots. The functions depend on their arguments alone and share no
 * state.
 */
#include "ai/exports/merge.hpp"

#include "ai/cli/template_fill.hpp"

namespace ormelk::ai {
namespace {

// The {} slots are filled by position: the part count must stay first and the joined parts last,
// in the order build_merge_prompt passes them. The same holds for the other template.
constexpr std::string_view kTechnicalSummaryMerge =
    R"PROMPT(Consolidate these {} partial analyses into a cohesive technical summary (2-5 pages).

Create these sections:
1. **Overview** (2-3 sentences): What was built or accomplished
2. **Key Decisions**: Architecture choices (deduplicate across segments)
3. **Important Changes**: File edits, new code (include best snippets)
4. **Problems & Solutions**: Issues and resolutions
5. **Final State**: What was accomplished

Write in professional technical documentation style.
Never include literal triple backticks as examples within code blocks.

Partial analyses:
{})PROMPT";

constexpr std::string_view kHighlightReelMerge =
    R"PROMPT(Synthesize these {} highlight extractions into a dev blog post.

CRITICAL: Output ONLY the blog post content. No meta-commentary like "Here's what I found" or "Why this story works". Just the actual content.

Required structure:
1. **Title**: Catchy headline (e.g., "Building X: From Y to Z")
2. **TL;DR**: 1-2 sentences summarizing what was built and the key insight
3. **The Challenge**: What problem was being solved
4. **The Journey**: 2-4 sections with markdown headers telling the story
- Use the best highlights to create a narrative arc
- Include 2-3 code snippets from the extractions
- Include specific numbers/metrics
5. **Key Takeaway**: The main lesson learned (1-2 paragraphs)
6. **Impact**: Tech stack, what was accomplished

Style:
- First person, conversational but professional
- Concrete details over vague descriptions
- Show don't tell - use actual code and numbers from the highlights
- Target length: 1-2 pages
- Never include literal triple backticks as examples within code blocks

Extracted highlights:
{})PROMPT";

}  // namespace

std::string join_parts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Tests the index, not whether `out` is empty, so an empty first part still gets its
    // separator: "" and "a" joined with "\n\n" give "\n\na".
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string_view merge_separator(ExportFormat format) {
  return format == ExportFormat::Raw ? "\n\n" : "\n\n---\n\n";
}

std::string build_merge_prompt(ExportFormat format, const std::vector<std::string>& parts) {
  // Whatever is not HighlightReel falls to the technical summary template, so a further written
  // format needs its own choice here.
  const std::string_view tmpl =
      format == ExportFormat::HighlightReel ? kHighlightReelMerge : kTechnicalSummaryMerge;
  const std::string joined = join_parts(parts, merge_separator(format));
  return fill_template(tmpl, {std::to_string(parts.size()), joined});
}

}  // namespace ormelk::ai
