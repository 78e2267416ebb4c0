// Each product kernel this processor runs against a plain double-precision
// product, over shapes that leave partial register tiles, partial panels and
// partial passes over B, both packing forms, and panels reused for packs of
// other sizes (and of the other kernel).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "embeddings/gemm.hpp"

namespace ormelk::embeddings {
namespace gemm {
// Test names and failures show the kernel's name.
void PrintTo(Kernel kernel, std::ostream* out) { *out << kernel_name(kernel); }
}  // namespace gemm
namespace {

std::vector<float> product_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(n);
  for (float& v : values) v = uniform(engine);
  return values;
}

struct ProductShape {
  std::size_t m, n, k;
};

// One product through the kernel; B given as src (transposed: n rows of k
// values, else k rows of n values), rows `ld` apart.
struct ProductCase {
  ProductShape shape;
  bool transposed;
  std::size_t ld;
  float scale;
  bool bias;
};

// C = A·B (+ bias) (then GELU), checked entry by entry against the double
// product.
void expect_product(gemm::Kernel kernel, const ProductCase& c, gemm::Panels& panels,
                    std::uint32_t seed, gemm::Epilogue epilogue = gemm::Epilogue::none) {
  const auto [m, n, k] = c.shape;
  const std::size_t lda = k + 3, ldc = n + 5;
  const std::vector<float> a = product_values(m * lda, seed);
  const std::vector<float> src = product_values((c.transposed ? n : k) * c.ld, seed + 1);
  const std::vector<float> bias = product_values(n, seed + 2);
  auto b_at = [&](std::size_t i, std::size_t j) {  // B[i][j]
    return c.transposed ? double(c.scale) * src[j * c.ld + i] : double(src[i * c.ld + j]);
  };
  if (c.transposed) {
    panels.pack_transposed(kernel, src.data(), c.ld, n, k, c.scale, c.bias ? bias.data() : nullptr);
  } else {
    panels.pack(kernel, src.data(), c.ld, k, n);
  }
  ASSERT_EQ(panels.kernel(), kernel);
  ASSERT_EQ(panels.rows(), k);
  ASSERT_EQ(panels.cols(), n);
  std::vector<float> out(m * ldc, 7.0f);  // 7: what the product must leave alone
  gemm::multiply(a.data(), lda, m, panels, out.data(), ldc, epilogue);
  double worst = 0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < ldc; ++j) {
      if (j >= n) {
        ASSERT_EQ(out[i * ldc + j], 7.0f) << "wrote past column " << n << " in row " << i;
        continue;
      }
      double expected = c.bias && c.transposed ? bias[j] : 0.0;
      for (std::size_t p = 0; p < k; ++p) expected += double(a[i * lda + p]) * b_at(p, j);
      if (epilogue == gemm::Epilogue::gelu_erf) {
        expected = 0.5 * expected * (1.0 + std::erf(expected / std::sqrt(2.0)));
      }
      worst = std::max(worst, std::abs(out[i * ldc + j] - expected));
    }
  }
  EXPECT_LT(worst, 1e-5 * double(k + 1)) << m << "×" << n << "×" << k;
}

class GemmKernel : public ::testing::TestWithParam<gemm::Kernel> {
 protected:
  void SetUp() override {
    if (!gemm::runs(GetParam())) {
      GTEST_SKIP() << "no " << gemm::kernel_name(GetParam()) << " on this processor";
    }
  }
};

TEST_P(GemmKernel, ProductsOfEveryShapeMatchThePlainProduct) {
  const ProductCase cases[] = {
      {{1, 1, 1}, true, 1, 1.0f, true},
      {{1, 1152, 384}, true, 384, 1.0f, true},    // one row
      {{8, 48, 32}, true, 32, 1.0f, true},        // whole tiles, 48-column panels
      {{12, 32, 16}, true, 16, 1.0f, true},       // whole tiles of 6 rows, 16-column panels
      {{64, 1536, 384}, true, 384, 1.0f, true},   // one thread's share of the feed-forward
      {{7, 33, 5}, true, 9, 1.0f, true},          // partial tile and panel
      {{8, 24, 7}, true, 7, 1.0f, false},         // 24-column panels, tiles of 4 rows
      {{7, 48, 20}, false, 50, 1.0f, false},      // 7 rows of 24-column panels: 4 + 3
      {{5, 72, 9}, true, 9, 1.0f, true},          // 5 rows of 24-column panels: 3 + 2
      {{8, 40, 7}, true, 7, 1.0f, false},         // 8 rows of 16-column panels: 4 + 4
      {{9, 9, 11}, false, 9, 1.0f, false},        // 9 rows: tiles of 5 and 4, 9 columns
      {{11, 17, 6}, true, 6, 1.0f, true},         // 11 rows: 6 + 5
      {{130, 96, 40}, true, 40, 0.5f, false},     // past one block of rows, scaled
      {{9, 47, 17}, true, 20, 1.0f, true},        // one column short of a panel
      {{3, 100, 129}, true, 129, 1.0f, true},     // four 32-column panels, the last of 4
      {{128, 128, 32}, true, 96, 0.25f, false},   // the scores of one head
      {{128, 32, 128}, false, 96, 1.0f, false},   // its values
      {{5, 20, 3}, false, 21, 1.0f, false},       // fewer columns than one vector
      {{17, 1152, 384}, true, 384, 1.0f, true},   // the model's query/key/value weights
      {{13, 40, 1000}, true, 1000, 1.0f, true},   // passes over B of unequal depth
      {{131, 50, 1536}, true, 1536, 1.0f, true},  // the model's output weights, past one block
      {{0, 16, 4}, true, 4, 1.0f, true},          // no rows
  };
  std::uint32_t seed = 1;
  for (const ProductCase& c : cases) {
    gemm::Panels fresh;
    expect_product(GetParam(), c, fresh, seed += 3);
  }
}

// GELU on C's entries once they are summed: after the last pass over B
// only, on whole and partial tiles and panels, with and without a bias.
TEST_P(GemmKernel, ProductsWithGeluMatchThePlainProductThroughGelu) {
  const ProductCase cases[] = {
      {{128, 1536, 384}, true, 384, 1.0f, true},  // the feed-forward product of one chunk
      {{7, 33, 5}, true, 9, 1.0f, true},          // partial tile and panel
      {{9, 40, 7}, false, 40, 1.0f, false},       // 16-column panels, no bias
      {{13, 40, 1000}, true, 1000, 1.0f, true},   // passes over B of unequal depth
      {{131, 50, 600}, true, 600, 2.0f, true},    // past one block of rows, scaled
  };
  std::uint32_t seed = 500;
  for (const ProductCase& c : cases) {
    gemm::Panels fresh;
    expect_product(GetParam(), c, fresh, seed += 3, gemm::Epilogue::gelu_erf);
  }
}

TEST_P(GemmKernel, PanelsReusedForSmallerPacksHoldNoStaleValues) {
  // A wide pack leaves values where a narrower one has padding, a bias where
  // the next has none.
  const ProductCase sequence[] = {
      {{4, 96, 64}, true, 64, 1.0f, true},
      {{4, 47, 64}, true, 64, 1.0f, false},
      {{4, 30, 10}, false, 40, 1.0f, false},
      {{6, 48, 13}, true, 13, 2.0f, true},
  };
  gemm::Panels panels;
  panels.reserve(64, 96);
  std::uint32_t seed = 100;
  expect_product(GetParam(), sequence[0], panels, seed);
  const std::size_t room = panels.capacity_bytes();
  for (const ProductCase& c : std::span(sequence).subspan(1)) {
    expect_product(GetParam(), c, panels, seed += 3);
  }
  EXPECT_EQ(panels.capacity_bytes(), room) << "a pack within the reserved size allocated";
}

// Panels last packed for the other kernel hold that kernel's layout; a pack
// for this one lays them out anew.
TEST_P(GemmKernel, PanelsPackedForTheOtherKernelBeforeAreLaidOutAnew) {
  const gemm::Kernel other =
      GetParam() == gemm::Kernel::avx2 ? gemm::Kernel::avx512 : gemm::Kernel::avx2;
  gemm::Panels panels;
  const std::vector<float> src = product_values(96 * 64, 9);
  panels.pack_transposed(other, src.data(), 64, 96, 64);
  expect_product(GetParam(), {{5, 96, 64}, true, 64, 1.0f, true}, panels, 200);
}

// Rows shorter than a vector, of whole vectors and with a partial last one,
// against the double-precision softmax.
TEST_P(GemmKernel, SoftmaxRowsMatchThePlainSoftmax) {
  for (const std::size_t n : {1, 5, 8, 16, 17, 100, 128}) {
    SCOPED_TRACE(n);
    const std::size_t rows = 3;
    std::vector<float> s = product_values(rows * n + 1, static_cast<std::uint32_t>(n));
    for (float& v : s) v *= 30.0f;  // some far below the row's maximum
    const std::vector<float> before = s;
    gemm::softmax_rows(GetParam(), s.data(), rows, n);
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = before.data() + r * n;
      const double top = *std::max_element(row, row + n);
      double sum = 0;
      for (std::size_t j = 0; j < n; ++j) sum += std::exp(double(row[j]) - top);
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(s[r * n + j], std::exp(double(row[j]) - top) / sum, 1e-6) << r << ", " << j;
      }
    }
    EXPECT_EQ(s.back(), before.back()) << "wrote past the last row";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, GemmKernel,
                         ::testing::Values(gemm::Kernel::avx512, gemm::Kernel::avx2),
                         [](const auto& info) {
                           return std::string(gemm::kernel_name(info.param));
                         });

// The widest kernel is one this processor runs; on x86-64 with AVX2 and FMA
// there is always one of ours.
TEST(GemmKernelChoice, WidestKernelRunsHere) {
  const gemm::Kernel widest = gemm::widest_kernel();
  EXPECT_TRUE(gemm::runs(widest));
  EXPECT_TRUE(gemm::runs(gemm::Kernel::none));
  if (gemm::runs(gemm::Kernel::avx512)) {
    EXPECT_EQ(widest, gemm::Kernel::avx512);
  }
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_NE(widest, gemm::Kernel::none);
  }
#endif
}

}  // namespace
}  // namespace ormelk::embeddings
