// The AVX-512 product kernel: register tiles of up to 8 rows of C by 32 or
// 48 columns (two or three vectors), and the attention rows' softmax.
#include "embeddings/gemm_kernels.hpp"

#ifdef ORMELK_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// Enables the instructions per function, so the file builds without a global AVX-512 flag; these
// functions must run only where the processor has them.
#define ORMELK_AVX512 __attribute__((target("avx512f")))

namespace ormelk::embeddings::gemm::detail {
namespace {

constexpr std::size_t kLanes = 16;       // floats per 512-bit vector
// With three vectors a tile takes 24 accumulators, 3 registers for B's row and 1 for the
// broadcast: 28 of the 32 vector registers.
constexpr std::size_t kTileRows = 8;     // rows of C per register tile
// A multiple of kTileRows, so only the last block can end in a shorter tile.
constexpr std::size_t kBlockRows = 128;  // rows of A per pass over B

// Lanes of vector v that hold one of the panel's `cols` columns.
ORMELK_AVX512 inline __mmask16 lane_mask(std::size_t cols, std::size_t v) {
  // The two early returns keep the shift below between 1 and 15 and its subtraction from wrapping.
  // For cols = 40, vectors 0 and 1 are full and vector 2 gets 8 lanes, 0x00FF.
  if (cols >= (v + 1) * kLanes) return 0xFFFF;
  if (cols <= v * kLanes) return 0;
  return static_cast<__mmask16>((1u << (cols - v * kLanes)) - 1);
}

// One register tile: R rows of C, V vectors (V·16 columns) of one panel.
// `b` is the panel (k rows of V·16 floats), `bias` its V·16 bias values or
// null, `cols` the panel's columns that C has.
template <std::size_t R, std::size_t V>
ORMELK_AVX512 void tile(const float* a, std::size_t lda, const float* b, std::size_t k,
                        const float* bias, float* c, std::size_t ldc, std::size_t cols) {
  __m512 acc[R][V];
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) {
    // The aligned loads here and of B rely on Panels' 64-byte buffers and on widths that are
    // multiples of 16 floats. C is not read: its old values are overwritten.
    const __m512 start = bias != nullptr ? _mm512_load_ps(bias + v * kLanes) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) acc[r][v] = start;
  }
#pragma GCC unroll 2
  // Step i adds A's column i times B's row i to every accumulator; with k = 0 the tile stores just
  // the bias or zero.
  for (std::size_t i = 0; i < k; ++i) {
    __m512 bv[V];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < V; ++v) bv[v] = _mm512_load_ps(b + i * V * kLanes + v * kLanes);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r * lda + i]);
#pragma GCC unroll 4
      for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
  if (cols >= V * kLanes) {
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
      for (std::size_t v = 0; v < V; ++v) _mm512_storeu_ps(c + r * ldc + v * kLanes, acc[r][v]);
    }
    return;
  }
  // The padding columns were computed too, but the mask keeps them out of C, where they could
  // overwrite what follows the row's last column.
  for (std::size_t v = 0; v < V; ++v) {
    const __mmask16 mask = lane_mask(cols, v);
    // Columns fill vectors from the left, so once one is empty the later ones are as well.
    if (mask == 0) break;
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      _mm512_mask_storeu_ps(c + r * ldc + v * kLanes, mask, acc[r][v]);
    }
  }
}

template <std::size_t V>
ORMELK_AVX512 void tile_rows(std::size_t rows, const float* a, std::size_t lda, const float* b,
                             std::size_t k, const float* bias, float* c, std::size_t ldc,
                             std::size_t cols) {
  // Turns the run-time row count into a template argument, so each tile height gets its own
  // unrolled code. The caller passes 1 to 8; the default takes 1.
  switch (rows) {
    case 8:
      return tile<8, V>(a, lda, b, k, bias, c, ldc, cols);
    case 7:
      return tile<7, V>(a, lda, b, k, bias, c, ldc, cols);
    case 6:
      return tile<6, V>(a, lda, b, k, bias, c, ldc, cols);
    case 5:
      return tile<5, V>(a, lda, b, k, bias, c, ldc, cols);
    case 4:
      return tile<4, V>(a, lda, b, k, bias, c, ldc, cols);
    case 3:
      return tile<3, V>(a, lda, b, k, bias, c, ldc, cols);
    case 2:
      return tile<2, V>(a, lda, b, k, bias, c, ldc, cols);
    default:
      return tile<1, V>(a, lda, b, k, bias, c, ldc, cols);
  }
}

template <std::size_t V>
ORMELK_AVX512 void multiply_panels(const float* a, std::size_t lda, std::size_t m, const Panels& b,
                                   float* c, std::size_t ldc) {
  const std::size_t width = V * kLanes, k = b.rows(), n = b.cols();
  const std::size_t panels = (n + width - 1) / width;
  // Each panel serves up to 16 tiles before the next is read. All k rows of B go by in one pass,
  // so a tile stores final sums. With m = 130, n = 100 and width 32 there are 4 panels, the last
  // with 4 columns in C, and the second block is one 2-row tile per panel.
  for (std::size_t m0 = 0; m0 < m; m0 += kBlockRows) {
    const std::size_t m1 = std::min(m, m0 + kBlockRows);
    for (std::size_t p = 0; p < panels; ++p) {
      const float* panel = b.data() + p * k * width;
      const float* bias = b.bias() != nullptr ? b.bias() + p * width : nullptr;
      const std::size_t cols = std::min(width, n - p * width);
      for (std::size_t r = m0; r < m1; r += kTileRows) {
        tile_rows<V>(std::min(kTileRows, m1 - r), a + r * lda, lda, panel, k, bias,
                     c + r * ldc + p * width, ldc, cols);
      }
    }
  }
}

// e^x for x ≤ 0 as kernels.cpp computes it: 2^n · e^r with n = round(x·log2 e),
// e^r by a degree-6 polynomial; 0 below -87.33.
ORMELK_AVX512 inline __m512 exp_nonpositive(__m512 x) {
  // Taken before the clamp, which would hide which lanes were below the limit.
  const __mmask16 underflow = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.33654f), _CMP_LT_OQ);
  // Keeps n at -126 or above, so that the exponent built below stays that of a normal float.
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.33654f));
  // The shift is 1.5 · 2^23, where neighbouring floats are 1 apart: adding it rounds to an
  // integer, and subtracting it gives that integer back. For x = -1, -1.4427 becomes n = -1.
  const __m512 shift = _mm512_set1_ps(12582912.0f);
  const __m512 n =
      _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), shift), shift);
  // ln 2 is subtracted in two parts, a short one and a small correction, to keep r accurate. For x
  // = -1, r = -1 + 0.6931 = -0.3069.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  __m512 y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
  // Writes n + 127 into the exponent bits, which makes the float 2^n: n = -1 gives 0.5, and 0.5 ·
  // e^-0.3069 = 0.3679.
  const __m512i e =
      _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  y = _mm512_mul_ps(y, _mm512_castsi512_ps(e));
  return _mm512_mask_mov_ps(y, underflow, _mm512_setzero_ps());
}

ORMELK_AVX512 void softmax_row(float* s, std::size_t n) {
  __m512 max = _mm512_set1_ps(-INFINITY);
  for (std::size_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = lane_mask(n - i, 0);
    // Lanes past n are filled with -infinity and so cannot win; zeros would beat a row of negative
    // values.
    max = _mm512_max_ps(max, _mm512_mask_loadu_ps(_mm512_set1_ps(-INFINITY), m, s + i));
  }
  const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(max));
  __m512 sum = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = lane_mask(n - i, 0);
    const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, s + i), top));
    // Lanes past n hold e^(0 - top), which is no part of the row, so they are cleared before they
    // reach the sum.
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(m, e));
    _mm512_mask_storeu_ps(s + i, m, e);
  }
  // For finite input the largest entry gives e^0 = 1, so the sum is at least 1. A row {1, 2}
  // becomes {0.368, 1}, then {0.269, 0.731}.
  const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
  for (std::size_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = lane_mask(n - i, 0);
    _mm512_mask_storeu_ps(s + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, s + i), inv));
  }
}

}  // namespace

ORMELK_AVX512 void multiply_avx512(const float* a, std::size_t lda, std::size_t m, const Panels& b,
                                   float* c, std::size_t ldc) {
  // The vector count must match the packed width, since it sets the stride through each panel.
  if (b.width() == 48) return multiply_panels<3>(a, lda, m, b, c, ldc);
  return multiply_panels<2>(a, lda, m, b, c, ldc);
}

ORMELK_AVX512 void softmax_rows_avx512(float* s, std::size_t rows, std::size_t n) {
  // Rows lie back to back, n floats apart, and each is normalized on its own.
  for (std::size_t r = 0; r < rows; ++r) softmax_row(s + r * n, n);
}

}  // namespace ormelk::embeddings::gemm::detail

#endif
