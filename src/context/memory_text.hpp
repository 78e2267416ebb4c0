// How memories are named in the context texts.
#pragma once

#include <string_view>

#include "search/memory_record.hpp"

namespace ormelk::context {

// "Decision", "Fact", "Preference", "Context" or "Task".
std::string_view memory_type_label(search::MemoryType type);

}  // namespace ormelk::context
