// The memory kinds and states under their names in the AI code; they are
// defined with the shared records (model/memory_type.hpp).
#pragma once

#include "model/memory_type.hpp"

namespace ormelk::ai {

using model::memory_state_name;
using model::memory_type_name;
using model::MemoryState;
using model::MemoryType;
using model::parse_memory_state;
using model::parse_memory_type;

}  // namespace ormelk::ai
