// The last step of a chunked export: joining the partial results and the
// prompt that consolidates them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/exports/format.hpp"

namespace ormelk::ai {

struct MergeRequest {
  std::string format;
  std::vector<std::string> partial_results;
};

// The parts in order with `separator` between two parts only.
std::string join_parts(const std::vector<std::string>& parts, std::string_view separator);

// "\n\n---\n\n" between written parts, "\n\n" between raw ones.
std::string_view merge_separator(ExportFormat format);

// The written format's merge template filled with the number of parts and
// the joined parts (last, unchanged). `format` must not be Raw.
std::string build_merge_prompt(ExportFormat format, const std::vector<std::string>& parts);

}  // namespace ormelk::ai
