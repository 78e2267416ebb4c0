#include "embeddings/kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

// Copies for the x86-64-v4 level (AVX-512), the x86-64-v3 level (AVX2, FMA)
// and the baseline; the dynamic loader picks one by the processor's features.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORMELK_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define ORMELK_KERNEL
#endif

namespace ormelk::embeddings::kernels {
namespace {

// Lanes of the manual reductions: independent partial sums the compiler maps
// onto vector registers (a single running sum would not be vectorised
// without reassociating float additions).
constexpr std::size_t kLanes = 8;

[[gnu::always_inline]] inline float exp_poly(float x) {
  // e^x = 2^n · e^r with n = round(x·log2 e) and |r| ≤ ln2/2; e^r by a
  // degree-6 polynomial. Below -87.33 the result is 0, above 88.37 it is
  // clamped (the callers never go there).
  const bool underflow = x < -87.33654f;
  x = x > 88.37626f ? 88.37626f : x;
  x = x < -87.33654f ? -87.33654f : x;
  float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  float y = p * r * r + r + 1.0f;
  std::int32_t e = static_cast<std::int32_t>(n) + 127;
  float scale = std::bit_cast<float>(static_cast<std::uint32_t>(e) << 23);
  y *= scale;
  return underflow ? 0.0f : y;
}

[[gnu::always_inline]] inline float erf_poly(float x) {
  // Abramowitz and Stegun 7.1.26: absolute error below 1.5e-7, plus the
  // rounding of the float steps.
  const float ax = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * ax);
  float p = 1.061405429f;
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const float y = 1.0f - p * t * exp_poly(-ax * ax);
  return x < 0.0f ? -y : y;
}

}  // namespace

ORMELK_KERNEL void fill_rows(float* y, const float* bias, std::size_t rows, std::size_t cols) {
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(y + r * cols, bias, cols * sizeof(float));
}

ORMELK_KERNEL void gelu_erf(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    x[i] = 0.5f * v * (1.0f + erf_poly(v * 0.70710678118654752f));
  }
}

ORMELK_KERNEL void gelu_tanh(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    const float z = 0.79788456080286536f * (v + 0.044715f * v * v * v);
    // tanh z = 1 - 2 / (e^{2z} + 1), exact at both ends of the range.
    const float t = 1.0f - 2.0f / (exp_poly(2.0f * z) + 1.0f);
    x[i] = 0.5f * v * (1.0f + t);
  }
}

ORMELK_KERNEL void relu(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

ORMELK_KERNEL void softmax_row(float* s, const float* bias, std::size_t n) {
  float lane_max[kLanes];
  for (float& m : lane_max) m = -INFINITY;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const float v = s[i + j] + bias[i + j];
      s[i + j] = v;
      lane_max[j] = v > lane_max[j] ? v : lane_max[j];
    }
  }
  float max = -INFINITY;
  for (float m : lane_max) max = m > max ? m : max;
  for (; i < n; ++i) {
    s[i] += bias[i];
    max = s[i] > max ? s[i] : max;
  }

  float lane_sum[kLanes] = {};
  i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const float e = exp_poly(s[i + j] - max);
      s[i + j] = e;
      lane_sum[j] += e;
    }
  }
  float sum = 0.0f;
  for (float l : lane_sum) sum += l;
  for (; i < n; ++i) {
    s[i] = exp_poly(s[i] - max);
    sum += s[i];
  }
  const float inv = 1.0f / sum;
  for (i = 0; i < n; ++i) s[i] *= inv;
}

ORMELK_KERNEL void add_layer_norm(float* x, const float* add, const float* gamma, const float* beta,
                                  float eps, std::size_t rows, std::size_t cols) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    if (add != nullptr) {
      const float* extra = add + r * cols;
      for (std::size_t i = 0; i < cols; ++i) row[i] += extra[i];
    }
    float lane[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= cols; i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) lane[j] += row[i + j];
    }
    float sum = 0.0f;
    for (float l : lane) sum += l;
    for (; i < cols; ++i) sum += row[i];
    const float mean = sum / static_cast<float>(cols);

    float lane_sq[kLanes] = {};
    i = 0;
    for (; i + kLanes <= cols; i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        const float d = row[i + j] - mean;
        lane_sq[j] += d * d;
      }
    }
    float sq = 0.0f;
    for (float l : lane_sq) sq += l;
    for (; i < cols; ++i) sq += (row[i] - mean) * (row[i] - mean);
    const float inv = 1.0f / std::sqrt(sq / static_cast<float>(cols) + eps);
    for (i = 0; i < cols; ++i) row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
  }
}

ORMELK_KERNEL void exp_values(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = exp_poly(in[i]);
}

ORMELK_KERNEL void erf_values(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = erf_poly(in[i]);
}

}  // namespace ormelk::embeddings::kernels
