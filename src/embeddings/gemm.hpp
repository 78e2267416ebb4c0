// The encoder's matrix products on our own kernels: C = A·B + bias, with A
// row-major and B packed ahead into panels of columns, so that the inner loop
// reads B in order and keeps a tile of C in registers. Two kernels, one for
// AVX-512 and one for AVX2 with FMA; the encoder takes the widest that the
// processor runs and calls CBLAS where it runs neither.
#pragma once

#include <cstddef>
#include <memory>

namespace ormelk::embeddings::gemm {

// The product kernels, narrowest first. `none` is no kernel of ours: the
// encoder's products go to CBLAS.
enum class Kernel { none, avx2, avx512 };

// Whether this processor and its operating system run `kernel` (checked
// once, at the first call). `none` always runs.
bool runs(Kernel kernel);
// The widest kernel that runs here.
Kernel widest_kernel();
// "avx512", "avx2" or "none".
const char* kernel_name(Kernel kernel);

// B (k rows, n columns) in panels of columns as `kernel` reads them (16 or
// 24 columns for AVX2, 32 or 48 for AVX-512): panel p holds, for each row r,
// columns [p·w, p·w + w) side by side, zero past column n. The bias (when
// given) is padded the same way. The buffer only grows, so a Panels reused
// for many packs of the same size allocates once.
class Panels {
 public:
  // B = scale·srcᵀ, src being n rows of k values `ld` apart (a weight
  // matrix [out, in], or the keys of one head).
  void pack_transposed(Kernel kernel, const float* src, std::size_t ld, std::size_t n,
                       std::size_t k, float scale = 1.0f, const float* bias = nullptr);
  // B = src, src being k rows of n values `ld` apart (the values of one
  // head).
  void pack(Kernel kernel, const float* src, std::size_t ld, std::size_t k, std::size_t n);

  // Makes room for any pack of at most k × n, so that those allocate nothing.
  void reserve(std::size_t k, std::size_t n);

  Kernel kernel() const { return kernel_; }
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
  float* prepare(Kernel kernel, std::size_t k, std::size_t n);

  Buffer data_, bias_;
  std::size_t capacity_ = 0, bias_capacity_ = 0;
  std::size_t k_ = 0, n_ = 0, width_ = 0;
  Kernel kernel_ = Kernel::none;
  bool has_bias_ = false;
};

// Each of `rows` rows of n values in place: the softmax, with the row's
// maximum subtracted first (the exp of kernels.hpp), on `kernel`'s
// instructions. Requires runs(kernel) and a kernel other than `none`.
void softmax_rows(Kernel kernel, float* s, std::size_t rows, std::size_t n);

// What a product applies to each entry of C once it is summed.
enum class Epilogue {
  none,
  gelu_erf,  // x·(1 + erf(x/√2))/2, as kernels::gelu_erf computes it
};

// C (m × b.cols(), rows `ldc` apart) = A (m × b.rows(), rows `lda` apart)·B
// + B's bias (if any), then `epilogue`, on the kernel B was packed for.
// Requires runs(b.kernel()) and a kernel other than `none`.
void multiply(const float* a, std::size_t lda, std::size_t m, const Panels& b, float* c,
              std::size_t ldc, Epilogue epilogue = Epilogue::none);

}  // namespace ormelk::embeddings::gemm
