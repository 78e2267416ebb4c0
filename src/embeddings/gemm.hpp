// The encoder's matrix products on AVX-512: C = A·B + bias, with A row-major
// and B packed ahead into panels of columns, so that the inner loop reads B
// in order and keeps a tile of C in registers. Used only where
// wide_kernel_available() holds; elsewhere the encoder calls CBLAS.
#pragma once

#include <cstddef>
#include <memory>

namespace ormelk::embeddings::gemm {

// Whether this processor and its operating system run the AVX-512 kernel
// (checked once, at the first call).
bool wide_kernel_available();

// B (k rows, n columns) in panels of 32 or 48 columns: panel p holds, for
// each row r, columns [p·w, p·w + w) side by side, zero past column n. The
// bias (when given) is padded the same way. The buffer only grows, so a
// Panels reused for many packs of the same size allocates once.
class Panels {
 public:
  // B = scale·srcᵀ, src being n rows of k values `ld` apart (a weight
  // matrix [out, in], or the keys of one head).
  void pack_transposed(const float* src, std::size_t ld, std::size_t n, std::size_t k,
                       float scale = 1.0f, const float* bias = nullptr);
  // B = src, src being k rows of n values `ld` apart (the values of one
  // head).
  void pack(const float* src, std::size_t ld, std::size_t k, std::size_t n);

  // Makes room for any pack of at most k × n, so that those allocate nothing.
  void reserve(std::size_t k, std::size_t n);

  std::size_t rows() const { return k_; }
  std::size_t cols() const { return n_; }
  std::size_t width() const { return width_; }
  const float* data() const { return data_.get(); }
  const float* bias() const { return has_bias_ ? bias_.get() : nullptr; }
  // Bytes held.
  std::size_t capacity_bytes() const { return (capacity_ + bias_capacity_) * sizeof(float); }

 private:
  struct AlignedDelete {
    void operator()(float* p) const;
  };
  using Buffer = std::unique_ptr<float[], AlignedDelete>;
  float* prepare(std::size_t k, std::size_t n);

  Buffer data_, bias_;
  std::size_t capacity_ = 0, bias_capacity_ = 0;
  std::size_t k_ = 0, n_ = 0, width_ = 0;
  bool has_bias_ = false;
};

// Each of `rows` rows of n values in place: the softmax, with the row's
// maximum subtracted first (the exp of kernels.hpp). Requires
// wide_kernel_available().
void softmax_rows(float* s, std::size_t rows, std::size_t n);

// C (m × b.cols(), rows `ldc` apart) = A (m × b.rows(), rows `lda` apart)·B
// + B's bias (if any). Requires wide_kernel_available().
void multiply(const float* a, std::size_t lda, std::size_t m, const Panels& b, float* c,
              std::size_t ldc);

}  // namespace ormelk::embeddings::gemm
