/*
 * Chooses the product kernel that the processor can run, packs B into the panels it reads and
 * hands products and softmax rows to it. Both packing methods go through prepare, which records
 * the kernel, the panel width and the shape; multiply takes the kernel from the Panels and not
 * from its caller, so packing has to come first. For Kernel::none, and in builds without the x86
 * kernels, multiply and softmax_rows return with their data untouched.
 */
#include "embeddings/gemm.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "embeddings/gemm_kernels.hpp"
#include "embeddings/kernels.hpp"

namespace ormelk::embeddings::gemm {
namespace {

// Three-vector panels are taken only when they divide n exactly, so they carry no padding. For
// AVX-512, n = 384 gives 48, while n = 100 gives 32 and is padded to 128.
std::size_t panel_width(Kernel kernel, std::size_t n) {
  if (kernel == Kernel::avx512) return n % 48 == 0 ? 48 : 32;
  return n % 24 == 0 ? 24 : 16;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

bool runs(Kernel kernel) {
#ifdef ORMELK_X86_KERNELS
  // libgcc reports avx512f, avx2 and fma only when the operating system
  // saves the registers they use.
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  switch (kernel) {
    case Kernel::avx512:
      return avx512;
    case Kernel::avx2:
      return avx2;
    case Kernel::none:
      return true;
  }
  return false;
#else
  return kernel == Kernel::none;
#endif
}

Kernel widest_kernel() {
  if (runs(Kernel::avx512)) return Kernel::avx512;
  if (runs(Kernel::avx2)) return Kernel::avx2;
  return Kernel::none;
}

const char* kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::avx512:
      return "avx512";
    case Kernel::avx2:
      return "avx2";
    case Kernel::none:
      break;
  }
  return "none";
}

void Panels::AlignedDelete::operator()(float* p) const {
  ::operator delete[](p, std::align_val_t{64});
}

void Panels::reserve(std::size_t k, std::size_t n) {
  // Room for any pack of at most k × n: 32-column panels pad the most.
  const std::size_t size = k * round_up(n, 32);
  // Growing replaces the buffer without copying it, so values packed earlier are lost and pointers
  // from data() dangle. capacity_ counts floats: k = 64, n = 100 needs 64 · 128 = 8192.
  if (size > capacity_) {
    data_.reset(static_cast<float*>(::operator new[](size * sizeof(float), std::align_val_t{64})));
    capacity_ = size;
  }
}

float* Panels::prepare(Kernel kernel, std::size_t k, std::size_t n) {
  // Comes before data_.get() because it may replace the buffer.
  reserve(k, n);
  kernel_ = kernel;
  width_ = panel_width(kernel, n);
  k_ = k;
  n_ = n;
  return data_.get();
}

void Panels::pack_transposed(Kernel kernel, const float* src, std::size_t ld, std::size_t n,
                             std::size_t k, float scale, const float* bias) {
  float* out = prepare(kernel, k, n);
  const std::size_t width = width_, padded = round_up(n, width);
#ifdef ORMELK_X86_KERNELS
  // The keys of every attention head are packed at every call: by 8 × 8
  // blocks in registers there.
  if (kernel == Kernel::avx2) {
    detail::pack_transposed_avx2(src, ld, n, k, scale, width, out);
  } else
#endif
  {
    for (std::size_t p = 0; p < padded; p += width) {
      // Each earlier panel fills width · k floats, so the one starting at column p begins at p ·
      // k: with width 16 and k = 64, the second starts at float 1024.
      float* panel = out + p * k;
      const std::size_t cols = std::min(width, n - p);
      const float* first = src + p * ld;
      for (std::size_t i = 0; i < k; ++i) {
        float* line = panel + i * width;
        // Source row j becomes column j of the panel, hence the stride of ld between neighbours.
        for (std::size_t j = 0; j < cols; ++j) line[j] = scale * first[j * ld + i];
        for (std::size_t j = cols; j < width; ++j) line[j] = 0.0f;
      }
    }
  }
  // Set at every pack, so that a reused Panels does not expose the bias of an earlier one.
  has_bias_ = bias != nullptr;
  if (has_bias_) {
    if (padded > bias_capacity_) {
      bias_.reset(
          static_cast<float*>(::operator new[](padded * sizeof(float), std::align_val_t{64})));
      bias_capacity_ = padded;
    }
    // The bias is copied as it is: scale applies to src alone.
    std::memcpy(bias_.get(), bias, n * sizeof(float));
    std::fill(bias_.get() + n, bias_.get() + padded, 0.0f);
  }
}

void Panels::pack(Kernel kernel, const float* src, std::size_t ld, std::size_t k, std::size_t n) {
  float* out = prepare(kernel, k, n);
  const std::size_t width = width_, padded = round_up(n, width);
  for (std::size_t p = 0; p < padded; p += width) {
    float* panel = out + p * k;
    const std::size_t cols = std::min(width, n - p);
    for (std::size_t i = 0; i < k; ++i) {
      std::memcpy(panel + i * width, src + i * ld + p, cols * sizeof(float));
      std::fill(panel + i * width + cols, panel + (i + 1) * width, 0.0f);
    }
  }
  // bias_ keeps its memory for a later pack, but bias() now returns null.
  has_bias_ = false;
}

void softmax_rows(Kernel kernel, float* s, std::size_t rows, std::size_t n) {
#ifdef ORMELK_X86_KERNELS
  switch (kernel) {
    case Kernel::avx512:
      return detail::softmax_rows_avx512(s, rows, n);
    case Kernel::avx2:
      return detail::softmax_rows_avx2(s, rows, n);
    case Kernel::none:
      break;
  }
#else
  (void)kernel, (void)s, (void)rows, (void)n;
#endif
}

void multiply(const float* a, std::size_t lda, std::size_t m, const Panels& b, float* c,
              std::size_t ldc, Epilogue epilogue) {
  const bool gelu = epilogue == Epilogue::gelu_erf;
#ifdef ORMELK_X86_KERNELS
  switch (b.kernel()) {
    case Kernel::avx512:
      detail::multiply_avx512(a, lda, m, b, c, ldc);
      // The AVX-512 kernel applies no epilogue of its own.
      if (gelu) {
        // Runs after the whole product, since GELU needs finished sums, and covers b.cols() values
        // per row, leaving out the gap when ldc is larger.
        for (std::size_t r = 0; r < m; ++r) kernels::gelu_erf(c + r * ldc, b.cols());
      }
      return;
    case Kernel::avx2:
      return detail::multiply_avx2(a, lda, m, b, c, ldc, gelu);
    case Kernel::none:
      break;
  }
#else
  (void)a, (void)lda, (void)m, (void)b, (void)c, (void)ldc, (void)gelu;
#endif
}

}  // namespace ormelk::embeddings::gemm
