#include "search/vector_kernel.hpp"

// Copies for the x86-64-v3 level (AVX2) and for the baseline; the dynamic
// loader picks one by the processor's features. The file is compiled with
// -O3 and without contraction into fused multiply-adds (CMakeLists.txt).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORMELK_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ORMELK_KERNEL
#endif

namespace ormelk::search {

ORMELK_KERNEL void dot_blocks(const float* query, std::size_t dims, const float* blocks,
                              std::size_t block_count, float* out) {
  constexpr std::size_t L = kVectorLanes;
  const std::size_t stride = dims * L;
  std::size_t b = 0;
  // Two blocks at a time: two independent chains of additions per lane keep
  // the adder busy while each sum stays in index order.
  for (; b + 2 <= block_count; b += 2) {
    const float* x = blocks + b * stride;
    const float* y = x + stride;
    float sx[L] = {};
    float sy[L] = {};
    for (std::size_t d = 0; d < dims; ++d) {
      const float q = query[d];
      for (std::size_t j = 0; j < L; ++j) {
        sx[j] = sx[j] + q * x[d * L + j];
        sy[j] = sy[j] + q * y[d * L + j];
      }
    }
    for (std::size_t j = 0; j < L; ++j) {
      out[b * L + j] = sx[j];
      out[(b + 1) * L + j] = sy[j];
    }
  }
  for (; b < block_count; ++b) {
    const float* x = blocks + b * stride;
    float sx[L] = {};
    for (std::size_t d = 0; d < dims; ++d) {
      const float q = query[d];
      for (std::size_t j = 0; j < L; ++j) sx[j] = sx[j] + q * x[d * L + j];
    }
    for (std::size_t j = 0; j < L; ++j) out[b * L + j] = sx[j];
  }
}

}  // namespace ormelk::search
