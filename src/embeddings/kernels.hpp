// Element-wise and row kernels of the encoder, in 32-bit floats. Written as
// plain loops the compiler vectorises; on x86-64 a copy for AVX-512 or for
// AVX2 with FMA is chosen at run time where the processor has them. exp and erf are our own
// polynomial forms (exp: relative error below 3e-7; erf: absolute error
// below 5e-7), so the loops need no calls.
#pragma once

#include <cstddef>

namespace ormelk::embeddings::kernels {

// Every row of the rows × cols matrix `y` set to `bias` (cols values).
void fill_rows(float* y, const float* bias, std::size_t rows, std::size_t cols);

// In place: x·Φ(x) with Φ from the error function.
void gelu_erf(float* x, std::size_t n);
// In place: 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))).
void gelu_tanh(float* x, std::size_t n);
// In place: max(x, 0).
void relu(float* x, std::size_t n);

// One attention row in place: s += bias, then the softmax of s with the
// row's maximum subtracted first. `bias` holds 0 or a large finite negative
// value per key.
void softmax_row(float* s, const float* bias, std::size_t n);

// Row by row: x = LayerNorm(x + add)·gamma + beta over `cols` values, with
// the biased variance and `eps` added under the square root. `add` may be
// null (plain LayerNorm).
void add_layer_norm(float* x, const float* add, const float* gamma, const float* beta, float eps,
                    std::size_t rows, std::size_t cols);

// Element-wise exp and erf of n values (exposed for tests).
void exp_values(const float* in, float* out, std::size_t n);
void erf_values(const float* in, float* out, std::size_t n);

}  // namespace ormelk::embeddings::kernels
