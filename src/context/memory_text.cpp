/*
 * Maps each memory type to the word shown for it in the context texts.
 */
#include "context/memory_text.hpp"

namespace ormelk::context {

std::string_view memory_type_label(search::MemoryType type) {
  using search::MemoryType;
  switch (type) {
    case MemoryType::Decision:
      return "Decision";
    case MemoryType::Fact:
      return "Fact";
    case MemoryType::Preference:
      return "Preference";
    case MemoryType::Context:
      return "Context";
    case MemoryType::Task:
      return "Task";
  }
  // Reached only by a value outside the enumerators above; it keeps the function returning a label
  // in that case too.
  return "Context";
}

}  // namespace ormelk::context
