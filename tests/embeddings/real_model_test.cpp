// The real sentence model, when ORMELK_REAL_MODEL_DIR names a folder with its
// config.json, tokenizer.json and model.safetensors. Skipped otherwise: the
// model is not shipped and cannot be downloaded on the build machines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "embeddings/embed_text.hpp"

namespace ormelk::embeddings {
namespace {

double cosine(const EmbeddingVector& a, const EmbeddingVector& b) {
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * b[i];
  return dot;  // both have unit norm
}

TEST(RealModel, ParaphrasesAreCloserThanUnrelatedTexts) {
  const char* dir = std::getenv("ORMELK_REAL_MODEL_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    GTEST_SKIP() << "set ORMELK_REAL_MODEL_DIR to a folder holding the real model's config.json, "
                    "tokenizer.json and model.safetensors to run this test";
  }
  const std::filesystem::path folder(dir);
  auto model = build_embedding_model(folder / "config.json", folder / "tokenizer.json",
                                     folder / "model.safetensors");
  ASSERT_TRUE(model) << model.error();
  auto embed = [&](const char* text) {
    auto v = embed_text(*model.value(), text);
    EXPECT_TRUE(v) << v.error();
    return v ? v.value() : EmbeddingVector(kEmbeddingDims, 0.0f);
  };
  EmbeddingVector a = embed("The database migration failed because a column was missing.");
  EmbeddingVector b = embed("A missing column made the schema migration fail.");
  EmbeddingVector c = embed("My cat likes to sleep in the sun on the balcony.");
  ASSERT_EQ(a.size(), kEmbeddingDims);
  double norm = 0;
  for (float x : a) norm += double(x) * x;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  EXPECT_GT(cosine(a, b), cosine(a, c) + 0.2);
}

}  // namespace
}  // namespace ormelk::embeddings
