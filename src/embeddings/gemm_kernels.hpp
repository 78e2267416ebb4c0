// The per-processor halves of gemm.hpp, for gemm.cpp only: each runs on
// panels packed for its own kernel, and only where gemm::runs() says so.
#pragma once

#include <cstddef>

#include "embeddings/gemm.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define ORMELK_X86_KERNELS 1
#endif

namespace ormelk::embeddings::gemm::detail {

#ifdef ORMELK_X86_KERNELS
// Panels of 32 or 48 columns.
void multiply_avx512(const float* a, std::size_t lda, std::size_t m, const Panels& b, float* c,
                     std::size_t ldc);
void softmax_rows_avx512(float* s, std::size_t rows, std::size_t n);
// Panels of 16 or 24 columns; `gelu`: Epilogue::gelu_erf.
void multiply_avx2(const float* a, std::size_t lda, std::size_t m, const Panels& b, float* c,
                   std::size_t ldc, bool gelu);
void softmax_rows_avx2(float* s, std::size_t rows, std::size_t n);
// Panels of `width` columns (a multiple of 8), k rows each, at `out` =
// scale·srcᵀ, src being n rows of k values `ld` apart; zero past column n.
void pack_transposed_avx2(const float* src, std::size_t ld, std::size_t n, std::size_t k,
                          float scale, std::size_t width, float* out);
#endif

}  // namespace ormelk::embeddings::gemm::detail
