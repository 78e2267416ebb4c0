// The confidence of a memory as the context texts show it.
#pragma once

#include <string>

namespace ormelk::context {

// `confidence` × 100 in float arithmetic, rounded to a whole number with
// ties to even and written without decimals: 0.85 → "85", 0.125 → "12",
// 0.615 → "62".
std::string confidence_percent(float confidence);

}  // namespace ormelk::context
