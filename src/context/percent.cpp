#include "context/percent.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ormelk::context {

std::string confidence_percent(float confidence) {
  const float scaled = confidence * 100.0F;
  // nearbyint rounds ties to even under the default rounding mode; the
  // value is then whole, so the text needs no rounding of its own.
  return fmt::format("{:.0f}", std::nearbyint(scaled));
}

}  // namespace ormelk::context
