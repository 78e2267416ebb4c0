// The kinds and lifecycle states of a stored memory.
//
// A memory's kind is stored by its lower-case name; the memories table
// accepts exactly those five names. Its state is stored as text and moves
// only through ranking ("new" -> "high" | "low" | "removed", "low" ->
// "high", "high" -> "low") or by a direct removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ormelk::model {

enum class MemoryType : std::uint8_t { Decision, Fact, Preference, Context, Task };

// "decision", "fact", "preference", "context", "task".
std::string_view memory_type_name(MemoryType type);

// The kind a text names: the text is lower-cased in full first (no
// trimming), then "decision", "fact", "preference", "context" and "task"
// name their kinds, "bug", "pattern" and "architecture" mean Fact and "spec"
// means Context. Any other text names none.
std::optional<MemoryType> parse_memory_type(std::string_view text);

enum class MemoryState : std::uint8_t { New, Low, High, Removed };

// "new", "low", "high", "removed".
std::string_view memory_state_name(MemoryState state);

// The state a stored text names, exactly as stored (no case folding).
std::optional<MemoryState> parse_memory_state(std::string_view text);

}  // namespace ormelk::model
