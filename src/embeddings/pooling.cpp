#include "embeddings/pooling.hpp"

#include <cmath>
#include <limits>

namespace ormelk::embeddings {
namespace {

// The clamp bounds: 1e-9 and the largest finite double, both rounded to
// single precision (the upper one rounds to +inf, so only tiny values are
// raised).
float clamp(float value) {
  const float lower = static_cast<float>(1e-9);
  const float upper = std::numeric_limits<float>::infinity();
  value = value > lower ? value : lower;
  return value < upper ? value : upper;
}

}  // namespace

std::vector<float> mean_pool_normalized(std::span<const float> hidden,
                                        std::span<const std::int64_t> mask, std::size_t seq,
                                        std::size_t width) {
  std::vector<float> pooled(width, 0.0f);
  float count = 0.0f;
  for (std::size_t t = 0; t < seq; ++t) {
    const float m = static_cast<float>(mask[t]);
    count += m;
    const float* row = hidden.data() + t * width;
    for (std::size_t i = 0; i < width; ++i) pooled[i] += row[i] * m;
  }
  count = clamp(count);
  float squares = 0.0f;
  for (float& value : pooled) {
    value /= count;
    squares += value * value;
  }
  const float norm = clamp(std::sqrt(squares));
  for (float& value : pooled) value /= norm;
  return pooled;
}

}  // namespace ormelk::embeddings
