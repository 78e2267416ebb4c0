/*
 * Renders a list of memories as numbered text, and wraps that text together with the list in a
 * JSON object. Nothing is queried here: the caller supplies the memories, and the JSON form calls
 * the text form, so both are built from the same list.
 */
#include "context/recent_memories.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "context/memory_text.hpp"
#include "context/percent.hpp"

namespace ormelk::context {

std::string format_recent_memories(const std::vector<Memory>& memories, std::uint64_t sessions,
                                   std::string_view project_name) {
  if (memories.empty()) {
    return fmt::format("No memories extracted from recent {} sessions in project '{}'.", sessions,
                       project_name);
  }
  std::string text = fmt::format("Found {} memories from last {} sessions in project '{}':\n\n",
                                 memories.size(), sessions, project_name);
  // Incremented before use, so two memories are numbered 1 and 2. The number is the position in
  // the list, not a memory id.
  std::size_t number = 0;
  for (const Memory& memory : memories) {
    text += fmt::format("{}. [{}] {} (confidence: {}%)\n", ++number,
                        memory_type_label(memory.memory_type), memory.title,
                        confidence_percent(memory.confidence));
    text += fmt::format("   {}\n\n", memory.content);
  }
  return text;
}

nlohmann::json recent_memories_json(const std::vector<Memory>& memories, std::uint64_t sessions,
                                    std::string_view project_name) {
  nlohmann::json out = nlohmann::json::object();
  out["formatted_text"] = format_recent_memories(memories, sessions, project_name);
  out["memories"] = search::memory_to_json(memories);
  out["project_name"] = project_name;
  return out;
}

}  // namespace ormelk::context
