/*
 * Converts memory kinds and states to and from text by scanning small constant tables; text that
 * matches no entry gives an empty optional.
 */
#include "model/memory_type.hpp"

#include <array>
#include <string>
#include <utility>

#include "base/lowercase.hpp"

namespace ormelk::model {
namespace {

// Several names share a kind, so the way back loses detail: "bug" parses to Fact, whose name is
// "fact".
constexpr std::array<std::pair<std::string_view, MemoryType>, 9> kTypeNames{{
    {"decision", MemoryType::Decision},
    {"fact", MemoryType::Fact},
    {"bug", MemoryType::Fact},
    {"pattern", MemoryType::Fact},
    {"architecture", MemoryType::Fact},
    {"preference", MemoryType::Preference},
    {"context", MemoryType::Context},
    {"spec", MemoryType::Context},
    {"task", MemoryType::Task},
}};

// Indexed by the value of MemoryState, so the order must follow the enum: "high" sits at 2, the
// value of High.
constexpr std::array<std::string_view, 4> kStateNames{"new", "low", "high", "removed"};

}  // namespace

std::string_view memory_type_name(MemoryType type) {
  switch (type) {
    case MemoryType::Decision:
      return "decision";
    case MemoryType::Fact:
      return "fact";
    case MemoryType::Preference:
      return "preference";
    case MemoryType::Context:
      return "context";
    case MemoryType::Task:
      return "task";
  }
  // Reached only by a value outside the enum.
  return "context";
}

std::optional<MemoryType> parse_memory_type(std::string_view text) {
  const std::string lower = base::to_lower_full(text);
  for (const auto& [name, type] : kTypeNames) {
    if (lower == name) return type;
  }
  return std::nullopt;
}

std::string_view memory_state_name(MemoryState state) {
  // The index is not checked, so state must be one of the four enumerators.
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<MemoryState> parse_memory_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (text == kStateNames[i]) return static_cast<MemoryState>(i);
  }
  return std::nullopt;
}

}  // namespace ormelk::model
