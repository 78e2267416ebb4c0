// The stored vector form and the encoder's own exp and erf.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "embeddings/kernels.hpp"
#include "embeddings/vector_blob.hpp"

namespace ormelk::embeddings {
namespace {

TEST(VectorBlob, LittleEndianBytesAndExactRoundTrip) {
  EmbeddingVector v(kEmbeddingDims);
  // Sines divided by 7 fill the low mantissa bits, so a loss of precision on the way would show.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i)) / 7.0f;
  v[0] = 1.0f;
  // Negative zero and the smallest denormal are values that a conversion or a flush to zero could
  // change.
  v[1] = -0.0f;
  v[2] = std::numeric_limits<float>::denorm_min();
  auto blob = encode_embedding_blob(v);
  ASSERT_EQ(blob.size(), kEmbeddingBlobBytes);
  // 1.0f is 0x3F800000, stored low byte first as 00 00 80 3F.
  EXPECT_EQ(blob[0], 0x00);
  EXPECT_EQ(blob[1], 0x00);
  EXPECT_EQ(blob[2], 0x80);
  EXPECT_EQ(blob[3], 0x3F);
  EmbeddingVector back = decode_embedding_blob(blob);
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Compares bit patterns because -0.0f == 0.0f would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i]));
  }
}

TEST(VectorBlob, TrailingPartialValueIsIgnored) {
  // 1535 bytes are 383 values of 4 bytes and 3 bytes over.
  std::vector<std::uint8_t> blob(1535, 0);
  EXPECT_EQ(decode_embedding_blob(blob).size(), 383u);
  EXPECT_TRUE(decode_embedding_blob({}).empty());
}

TEST(Kernels, ExpAndErfMatchTheLibraryClosely) {
  std::vector<float> in, exp_out, erf_out;
  for (float x = -90.0f; x <= 88.0f; x += 0.0137f) in.push_back(x);
  exp_out.resize(in.size());
  erf_out.resize(in.size());
  kernels::exp_values(in.data(), exp_out.data(), in.size());
  kernels::erf_values(in.data(), erf_out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double x = in[i];
    const double e = std::exp(x);
    // Below about -87.34 the result is under the smallest normal float, and the kernel gives 0.
    // From -87.4 up to roughly -85.2, where e passes 1e-37, exp goes unchecked. Its error is
    // measured relative to e, that of erf absolutely.
    if (x < -87.4) {
      EXPECT_EQ(exp_out[i], 0.0f) << x;
    } else if (e > 1e-37) {
      EXPECT_NEAR(exp_out[i] / e, 1.0, 3e-7) << x;
    }
    EXPECT_NEAR(erf_out[i], std::erf(x), 5e-7) << x;
  }
}

TEST(Kernels, SoftmaxGivesMaskedKeysNoWeight) {
  float scores[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The two masked keys have the highest scores and would dominate without the bias.
  float bias[10] = {0, 0, 0, 0, 0, 0, 0, 0, -1e30f, -1e30f};
  kernels::softmax_row(scores, bias, 10);
  double total = 0;
  for (float s : scores) total += s;
  EXPECT_NEAR(total, 1.0, 1e-6);
  EXPECT_EQ(scores[8], 0.0f);
  EXPECT_EQ(scores[9], 0.0f);
  // Neighbouring scores differ by 1, so their weights differ by a factor of e.
  EXPECT_NEAR(scores[7] / scores[6], std::exp(1.0), 1e-5);
}

}  // namespace
}  // namespace ormelk::embeddings
