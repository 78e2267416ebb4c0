// Masked mean pooling and L2 normalisation of an encoder's hidden states, in
// 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ormelk::embeddings {

// The mean of the rows of `hidden` (seq rows of `width` values) whose mask is
// not 0, divided by its Euclidean norm. The token count and the norm are each
// raised to at least 1e-9 first, so an all-zero mask gives the zero vector,
// never NaN.
std::vector<float> mean_pool_normalized(std::span<const float> hidden,
                                        std::span<const std::int64_t> mask, std::size_t seq,
                                        std::size_t width);

}  // namespace ormelk::embeddings
