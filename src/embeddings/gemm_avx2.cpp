// The AVX2 product kernel, for processors with AVX2 and FMA but no AVX-512:
// register tiles of twelve accumulators (of the sixteen vector registers),
// 4 rows of C by a 24-column panel (three vectors) or 6 rows by a 16-column
// one (two), GELU on a tile's last pass before it is stored, and the
// attention rows' softmax. A pass over B covers at most kDepth of its rows,
// so that the panel's part that a pass reads stays near the core (first- or
// second-level cache) while every tile of rows goes by.
#include "embeddings/gemm_kernels.hpp"

#ifdef ORMELK_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#define ORMELK_AVX2 __attribute__((target("avx2,fma")))

namespace ormelk::embeddings::gemm::detail {
namespace {

constexpr std::size_t kLanes = 8;        // floats per 256-bit vector
constexpr std::size_t kBlockRows = 128;  // rows of A per pass over B
constexpr std::size_t kDepth = 256;      // rows of B per pass at most
constexpr std::size_t kLine = 64;        // bytes per cache line

// Lanes of vector v that hold one of the panel's `cols` columns.
ORMELK_AVX2 inline __m256i lane_mask(std::size_t cols, std::size_t v) {
  const int left = static_cast<int>(cols) - static_cast<int>(v * kLanes);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// e^x for x ≤ 0 as kernels.cpp computes it: 2^n · e^r with n = round(x·log2 e),
// e^r by a degree-6 polynomial; 0 below -87.33.
ORMELK_AVX2 inline __m256 exp_nonpositive(__m256 x) {
  const __m256 floor = _mm256_set1_ps(-87.33654f);
  const __m256 underflow = _mm256_cmp_ps(x, floor, _CMP_LT_OQ);
  x = _mm256_max_ps(x, floor);
  const __m256 shift = _mm256_set1_ps(12582912.0f);
  const __m256 n =
      _mm256_sub_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), shift), shift);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  const __m256i e =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
  return _mm256_andnot_ps(underflow, y);
}

// GELU with erf as kernels.cpp computes it: erf by Abramowitz and Stegun
// 7.1.26, its e^(-x²) by exp_nonpositive.
ORMELK_AVX2 inline __m256 gelu_erf(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 x = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f));
  const __m256 ax = _mm256_andnot_ps(sign_bit, x);
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), ax, one));
  __m256 p = _mm256_set1_ps(1.061405429f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
  const __m256 e = exp_nonpositive(_mm256_mul_ps(_mm256_xor_ps(ax, sign_bit), ax));
  __m256 y = _mm256_fnmadd_ps(_mm256_mul_ps(p, t), e, one);
  // erf(x) = -erf(-x): y takes x's sign (y ≥ 0).
  y = _mm256_or_ps(y, _mm256_and_ps(x, sign_bit));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(one, y));
}

// One register tile: R rows of C by one panel of V vectors. `b` is the
// pass's part of the panel (k rows of V·8 floats); C starts from its own
// values when `accumulate`, else from `bias` (V·8 values) or zero, and goes
// through GELU before it is stored when `gelu`. `cols` is the panel's columns
// that C has.
template <std::size_t R, std::size_t V>
ORMELK_AVX2 void tile(const float* a, std::size_t lda, const float* b, std::size_t k,
                      const float* bias, bool accumulate, bool gelu, float* c, std::size_t ldc,
                      std::size_t cols) {
  constexpr std::size_t width = V * kLanes;
  const bool whole = cols >= width;
  __m256 acc[R][V];
  if (accumulate) {
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 3
      for (std::size_t v = 0; v < V; ++v) {
        float* at = c + r * ldc + v * kLanes;
        acc[r][v] = whole ? _mm256_loadu_ps(at) : _mm256_maskload_ps(at, lane_mask(cols, v));
      }
    }
  } else {
#pragma GCC unroll 3
    for (std::size_t v = 0; v < V; ++v) {
      const __m256 start =
          bias != nullptr ? _mm256_load_ps(bias + v * kLanes) : _mm256_setzero_ps();
#pragma GCC unroll 6
      for (std::size_t r = 0; r < R; ++r) acc[r][v] = start;
    }
  }
#pragma GCC unroll 4
  for (std::size_t i = 0; i < k; ++i) {
    __m256 bv[V];
#pragma GCC unroll 3
    for (std::size_t v = 0; v < V; ++v) bv[v] = _mm256_load_ps(b + i * width + v * kLanes);
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + i);
#pragma GCC unroll 3
      for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
  if (gelu) {
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 3
      for (std::size_t v = 0; v < V; ++v) acc[r][v] = gelu_erf(acc[r][v]);
    }
  }
#pragma GCC unroll 6
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 3
    for (std::size_t v = 0; v < V; ++v) {
      float* at = c + r * ldc + v * kLanes;
      if (whole) {
        _mm256_storeu_ps(at, acc[r][v]);
      } else {
        _mm256_maskstore_ps(at, lane_mask(cols, v), acc[r][v]);
      }
    }
  }
}

// Rows of a whole tile, 12 accumulators: 6 rows of two vectors, 4 of three.
template <std::size_t V>
constexpr std::size_t kTileRows = V == 2 ? 6 : 4;

template <std::size_t V>
ORMELK_AVX2 void tile_rows(std::size_t rows, const float* a, std::size_t lda, const float* b,
                           std::size_t k, const float* bias, bool accumulate, bool gelu, float* c,
                           std::size_t ldc, std::size_t cols) {
  if constexpr (kTileRows<V> == 6) {
    if (rows == 6) return tile<6, V>(a, lda, b, k, bias, accumulate, gelu, c, ldc, cols);
    if (rows == 5) return tile<5, V>(a, lda, b, k, bias, accumulate, gelu, c, ldc, cols);
  }
  switch (rows) {
    case 4:
      return tile<4, V>(a, lda, b, k, bias, accumulate, gelu, c, ldc, cols);
    case 3:
      return tile<3, V>(a, lda, b, k, bias, accumulate, gelu, c, ldc, cols);
    case 2:
      return tile<2, V>(a, lda, b, k, bias, accumulate, gelu, c, ldc, cols);
    default:
      return tile<1, V>(a, lda, b, k, bias, accumulate, gelu, c, ldc, cols);
  }
}

// Rows of the next tile when `left` rows remain: whole tiles while they
// leave at least four, then two tiles of about half of what is left, so that
// the last tiles keep enough accumulators to fill both FMA units' pipelines
// (a tile of one or two rows would leave them half idle).
template <std::size_t V>
std::size_t next_tile(std::size_t left) {
  constexpr std::size_t most = kTileRows<V>;
  if (left >= most + 4 || left <= most) return std::min(left, most);
  return (left + 1) / 2;
}

template <std::size_t V>
ORMELK_AVX2 void multiply_panels(const float* a, std::size_t lda, std::size_t m, const Panels& b,
                                 float* c, std::size_t ldc, bool gelu) {
  constexpr std::size_t width = V * kLanes;
  const std::size_t k = b.rows(), n = b.cols();
  const std::size_t panels = (n + width - 1) / width;
  const std::size_t passes = std::max<std::size_t>(1, (k + kDepth - 1) / kDepth);
  for (std::size_t m0 = 0; m0 < m; m0 += kBlockRows) {
    const std::size_t m1 = std::min(m, m0 + kBlockRows);
    for (std::size_t q = 0; q < passes; ++q) {
      const std::size_t k0 = k * q / passes, k1 = k * (q + 1) / passes;
      for (std::size_t p = 0; p < panels; ++p) {
        const float* panel = b.data() + p * k * width + k0 * width;
        const float* bias = q == 0 && b.bias() != nullptr ? b.bias() + p * width : nullptr;
        const std::size_t cols = std::min(width, n - p * width);
        // The part of B that the next panel (or pass) reads is brought into
        // the second-level cache while this one's tiles go by: B is read once
        // per block of rows, so with few rows it would otherwise come from
        // memory at the speed of its first tile.
        const char* next = nullptr;
        std::size_t next_bytes = 0;
        if (p + 1 < panels) {
          next = reinterpret_cast<const char*>(panel + k * width);
          next_bytes = (k1 - k0) * width * sizeof(float);
        } else if (q + 1 < passes) {
          const std::size_t k2 = k * (q + 2) / passes;
          next = reinterpret_cast<const char*>(b.data() + k1 * width);
          next_bytes = (k2 - k1) * width * sizeof(float);
        }
        const std::size_t tiles = (m1 - m0 + kTileRows<V> - 1) / kTileRows<V>;
        const std::size_t step = (next_bytes / kLine + tiles - 1) / tiles * kLine;
        std::size_t fetched = 0;
        for (std::size_t r = m0; r < m1;) {
          for (const std::size_t to = std::min(next_bytes, fetched + step); fetched < to;
               fetched += kLine) {
            _mm_prefetch(next + fetched, _MM_HINT_T1);
          }
          const std::size_t rows = next_tile<V>(m1 - r);
          tile_rows<V>(rows, a + r * lda + k0, lda, panel, k1 - k0, bias, q > 0,
                       gelu && q + 1 == passes, c + r * ldc + p * width, ldc, cols);
          r += rows;
        }
      }
    }
  }
}

// The largest and the sum of a vector's lanes.
ORMELK_AVX2 inline float lanes_max(__m256 v) {
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}
ORMELK_AVX2 inline float lanes_sum(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

// Whole vectors go through registers directly; the last part of a vector
// through a copy, since masked stores are slow on some of these processors.
ORMELK_AVX2 void softmax_row(float* s, std::size_t n) {
  const std::size_t whole = n / kLanes * kLanes, tail = n - whole;
  __m256 max = _mm256_set1_ps(-INFINITY);
  for (std::size_t i = 0; i < whole; i += kLanes) max = _mm256_max_ps(max, _mm256_loadu_ps(s + i));
  float top = lanes_max(max);
  for (std::size_t i = whole; i < n; ++i) top = s[i] > top ? s[i] : top;
  const __m256 shift = _mm256_set1_ps(top);
  __m256 sum = _mm256_setzero_ps();
  for (std::size_t i = 0; i < whole; i += kLanes) {
    const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(s + i), shift));
    sum = _mm256_add_ps(sum, e);
    _mm256_storeu_ps(s + i, e);
  }
  if (tail != 0) {
    alignas(32) float last[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) last[j] = j < tail ? s[whole + j] : -INFINITY;
    const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_load_ps(last), shift));
    sum = _mm256_add_ps(sum, e);  // e^-inf is 0
    _mm256_store_ps(last, e);
    for (std::size_t j = 0; j < tail; ++j) s[whole + j] = last[j];
  }
  const float inv = 1.0f / lanes_sum(sum);
  const __m256 scale = _mm256_set1_ps(inv);
  for (std::size_t i = 0; i < whole; i += kLanes) {
    _mm256_storeu_ps(s + i, _mm256_mul_ps(_mm256_loadu_ps(s + i), scale));
  }
  for (std::size_t i = whole; i < n; ++i) s[i] *= inv;
}

// The 8 × 8 block in r transposed: r[t] gets lane t of every r[i].
ORMELK_AVX2 inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

}  // namespace

ORMELK_AVX2 void pack_transposed_avx2(const float* src, std::size_t ld, std::size_t n,
                                      std::size_t k, float scale, std::size_t width, float* out) {
  const __m256 factor = _mm256_set1_ps(scale);
  for (std::size_t p = 0; p < n; p += width) {
    float* panel = out + p * k;
    const std::size_t cols = std::min(width, n - p);
    const float* first = src + p * ld;
    std::size_t j = 0;
    for (; j + kLanes <= cols; j += kLanes) {
      std::size_t i = 0;
      for (; i + kLanes <= k; i += kLanes) {
        __m256 r[kLanes];
#pragma GCC unroll 8
        for (std::size_t t = 0; t < kLanes; ++t) r[t] = _mm256_loadu_ps(first + (j + t) * ld + i);
        transpose8(r);
#pragma GCC unroll 8
        for (std::size_t t = 0; t < kLanes; ++t) {
          _mm256_storeu_ps(panel + (i + t) * width + j, _mm256_mul_ps(factor, r[t]));
        }
      }
      for (; i < k; ++i) {
        for (std::size_t t = 0; t < kLanes; ++t) {
          panel[i * width + j + t] = scale * first[(j + t) * ld + i];
        }
      }
    }
    for (; j < cols; ++j) {
      for (std::size_t i = 0; i < k; ++i) panel[i * width + j] = scale * first[j * ld + i];
    }
    for (; j < width; ++j) {
      for (std::size_t i = 0; i < k; ++i) panel[i * width + j] = 0.0f;
    }
  }
}

ORMELK_AVX2 void multiply_avx2(const float* a, std::size_t lda, std::size_t m, const Panels& b,
                               float* c, std::size_t ldc, bool gelu) {
  if (b.width() == 24) return multiply_panels<3>(a, lda, m, b, c, ldc, gelu);
  return multiply_panels<2>(a, lda, m, b, c, ldc, gelu);
}

ORMELK_AVX2 void softmax_rows_avx2(float* s, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) softmax_row(s + r * n, n);
}

}  // namespace ormelk::embeddings::gemm::detail

#endif
