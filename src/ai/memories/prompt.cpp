/*
 * Produces the text sent to the AI tool for a memory extraction. MemoryTranscript gathers the
 * messages one by one, counts them and gives up its text once through finish; build_memory_prompt
 * then wraps a transcript between the fixed instructions and a closing request.
 */
#include "ai/memories/prompt.hpp"

#include "base/text.hpp"

namespace ormelk::ai {

// The header's extern declaration gives this const external linkage, so the include above is
// needed. The 0.7 in the text matches kMemoryConfidenceFloor, which is applied again to the reply;
// change both together.
const std::string_view kMemoryExtractionPrompt =
    "You are analyzing a session transcript to extract important knowledge that should be "
    "remembered for future sessions.\n"
    "\n"
    "QUALITY REQUIREMENTS (CRITICAL):\n"
    "- Extract AT MOST 10-15 memories per session chunk\n"
    "- Only extract memories where you have HIGH CONFIDENCE (>= 0.7)\n"
    "- Each memory must be genuinely actionable or informative for future work\n"
    "- Skip anything routine, obvious, or easily discoverable\n"
    "\n"
    "Extract memories that would be valuable to recall in future sessions. Focus on:\n"
    "\n"
    "1. **Decisions**: Choices made with reasoning - why this approach was chosen over "
    "alternatives\n"
    "2. **Facts**: Learned information, discoveries, how things work, issues found and fixed\n"
    "3. **Preferences**: User preferences, style choices, workflow preferences\n"
    "4. **Context**: Background information, domain knowledge, project situation\n"
    "5. **Tasks**: Work items, action items, things to do or remember\n"
    "\n"
    "For each memory, provide:\n"
    "- type: One of [decision, fact, preference, context, task]\n"
    "- title: Brief descriptive title (max 80 chars)\n"
    "- content: The actual knowledge to remember (1-3 sentences, be specific)\n"
    "- context: Optional context about when/why this applies\n"
    "- tags: Relevant keywords for search (max 5)\n"
    "- confidence: How confident are you this is worth remembering? (0.0-1.0)\n"
    "- file_reference: If applicable, which file(s) this relates to\n"
    "\n"
    "SKIP THESE (return empty array if only these exist):\n"
    "- Trivial or routine operations\n"
    "- Anything that looks like secrets (API keys, passwords, tokens)\n"
    "- Generic knowledge that's easily discoverable\n"
    "- Temporary notes or workarounds\n"
    "\n"
    "QUALITY OVER QUANTITY: It's better to return 3 excellent memories than 20 mediocre ones.\n"
    "If nothing is genuinely worth remembering, return an empty array.\n"
    "\n"
    "Respond with ONLY a JSON array of memories, no markdown.";

std::string build_memory_prompt(std::string_view transcript) {
  std::string prompt;
  // The fixed pieces below add 20 and 59 bytes, 79 in all, so the spare 96 lets the appends run
  // without reallocating.
  prompt.reserve(kMemoryExtractionPrompt.size() + transcript.size() + 96);
  prompt.append(kMemoryExtractionPrompt);
  prompt.append("\n\n<session_content>\n");
  prompt.append(transcript);
  prompt.append("\n</session_content>\n\nRespond with a JSON array of memories:");
  return prompt;
}

// Message 7 from "user" with preview "hi" and tool "Bash" gives "[7] User", "hi" and "Tool: Bash"
// on three lines. Without a preview the middle line stays empty.
void MemoryTranscript::add(std::int64_t sequence_num, std::string_view role,
                           const std::optional<std::string>& content_preview,
                           const std::optional<std::string>& tool_name) {
  std::string_view label;
  if (role == "user") {
    label = "User";
  } else if (role == "assistant") {
    label = "Assistant";
  } else {
    return;
  }
  // Past the limit nothing more can be kept; only the count still matters.
  if (text_.size() <= kMaxTranscriptBytes) {
    if (entries_ > 0) text_.append("\n\n");
    text_ += '[';
    text_ += std::to_string(sequence_num);
    text_ += "] ";
    text_.append(label);
    text_ += '\n';
    if (content_preview) text_.append(*content_preview);
    if (tool_name) {
      text_.append("\nTool: ");
      text_.append(*tool_name);
    }
  }
  // Counted even when the text was not kept, so entries() gives the number of user and assistant
  // messages, not of those in the text.
  ++entries_;
}

// Callable only on an rvalue, since it moves the text out and leaves the object spent. Just the
// size of the cut is kept, as resizing text_ could disturb a view into it.
std::string MemoryTranscript::finish() && {
  const auto kept = base::cut_bytes(text_, kMaxTranscriptBytes).size();
  text_.resize(kept);
  return std::move(text_);
}

}  // namespace ormelk::ai
