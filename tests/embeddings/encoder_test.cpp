// The encoder against the double-precision reference on generated models,
// pooling edge cases, concurrent use and the forward pass's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <thread>

#include "embeddings/bert_model.hpp"
#include "embeddings/embed_text.hpp"
#include "embeddings/gemm.hpp"
#include "embeddings/pooling.hpp"
#include "embeddings/safetensors.hpp"
#include "model_fixture.hpp"
#include "reference_bert.hpp"

namespace ormelk::embeddings {
namespace {

using testing::TempDir;
using testing::TinyBert;
using testing::TinyBertOptions;

// Checks the BERT encoder, from text to normalized vector, against a slow reference computed in
// double precision. Tiny generated models are written to a temporary folder and loaded from there,
// then texts run either through embed_text or, as a padded batch, through forward and
// mean_pool_normalized. The reference gets the token ids and masks of the model's own tokenizer,
// so these comparisons judge the arithmetic and not the tokenization. Further tests cover padding,
// truncation, overlong input, concurrent calls and pooling with empty masks.
double norm(const EmbeddingVector& v) {
  double sum = 0;
  // Widening one factor makes the product a double, so the squares are not rounded to float before
  // they are summed.
  for (float x : v) sum += double(x) * x;
  return std::sqrt(sum);
}

// The batch test picks entries 3 and 4 by index, so new texts belong at the end.
const char* const kTexts[] = {
    "",
    "hello world",
    "The cat sat on the mat.",
    "unaffable dogs running (memory title) vector search!",
    "Café naïve résumé 中文字 ¿hello? $x+4<5>|~",
};

struct Variant {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  TinyBertOptions options;
};

class EncoderMatchesReference : public ::testing::TestWithParam<Variant> {};

TEST_P(EncoderMatchesReference, OnEveryTextWithinTolerance) {
  const TinyBert bert = testing::make_tiny_bert(GetParam().options);
  TempDir dir;
  auto model = testing::load_tiny(bert, dir);
  ASSERT_TRUE(model);
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    auto vector = embed_text(*model, text);
    ASSERT_TRUE(vector) << vector.error();
    ASSERT_EQ(vector.value().size(), kEmbeddingDims);
    EXPECT_NEAR(norm(vector.value()), 1.0, 1e-5);

    const Encoding encoding = model->tokenizer->encode_batch({text}).front();
    const std::vector<double> expected = testing::reference_embedding(
        bert, encoding.ids, encoding.type_ids, encoding.attention_mask);
    // Keeps the largest difference over all dimensions, so a bad vector gives one failure per text
    // and not one per entry.
    double worst = 0;
    for (std::size_t i = 0; i < kEmbeddingDims; ++i) {
      worst = std::max(worst, std::abs(vector.value()[i] - expected[i]));
    }
    EXPECT_LT(worst, 1e-4);
  }
}

// Starts from the default options and applies one change. The parameter is a plain function
// pointer, so the lambdas passed in must not capture anything.
TinyBertOptions with(void (*change)(TinyBertOptions&)) {
  TinyBertOptions options;
  change(options);
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Models, EncoderMatchesReference,
    ::testing::Values(
        Variant{"TwoLayersGelu", {}}, Variant{"OneLayerTanhGelu", with([](TinyBertOptions& o) {
                                                o.layers = 1;
                                                o.hidden_act = "geluapproximate";
                                              })},
        Variant{"Relu", with([](TinyBertOptions& o) { o.hidden_act = "relu"; })},
        Variant{"PaddedToFixedLength", with([](TinyBertOptions& o) { o.padding_fixed = 48; })},
        Variant{"HalfPrecisionEmbeddings",
                with([](TinyBertOptions& o) { o.embedding_dtype = "F16"; })},
        Variant{"BFloat16Embeddings", with([](TinyBertOptions& o) { o.embedding_dtype = "BF16"; })},
        Variant{"UnalignedData", with([](TinyBertOptions& o) { o.misaligned = true; })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encoder, PaddingOfTheFileLeavesTheVectorUnchanged) {
  TinyBertOptions padded;
  padded.padding_fixed = 40;
  TempDir plain_dir, padded_dir;
  auto plain = testing::load_tiny(testing::make_tiny_bert(), plain_dir);
  auto with_padding = testing::load_tiny(testing::make_tiny_bert(padded), padded_dir);
  ASSERT_TRUE(plain && with_padding);
  const char* text = "the cat sat on the mat";
  // Makes sure the padding took effect; otherwise the two models would be compared on equal input
  // and the test would prove nothing.
  ASSERT_EQ(with_padding->tokenizer->encode_batch({text}).front().ids.size(), 40u);
  auto a = embed_text(*plain, text);
  auto b = embed_text(*with_padding, text);
  ASSERT_TRUE(a && b);
  for (std::size_t i = 0; i < kEmbeddingDims; ++i) EXPECT_NEAR(a.value()[i], b.value()[i], 1e-6);
}

TEST(Encoder, TextLongerThanThePositionsFailsAndTheNextCallWorks) {
  TempDir dir;
  auto model = testing::load_tiny(testing::make_tiny_bert(), dir);  // 64 positions, no truncation
  ASSERT_TRUE(model);
  std::string text;
  // Eighty words give at least eighty tokens, more than the 64 positions.
  for (int i = 0; i < 80; ++i) text += "cat ";
  auto failed = embed_text(*model, text);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Model forward pass failed: ", 0), 0u) << failed.error();
  // A failed pass must leave the model usable for the next text.
  EXPECT_TRUE(embed_text(*model, "cat"));
}

TEST(Encoder, TruncationOfTheFileCutsLongTexts) {
  TinyBertOptions options;
  options.truncation = 16;
  TempDir dir;
  auto model = testing::load_tiny(testing::make_tiny_bert(options), dir);
  ASSERT_TRUE(model);
  std::string text;
  // Two hundred words would overrun the 64 positions as in the test above, so success here depends
  // on the cut to 16 tokens.
  for (int i = 0; i < 200; ++i) text += "dog ";
  EXPECT_TRUE(embed_text(*model, text));
}

TEST(Encoder, ConcurrentCallsOnOneModelAgree) {
  TempDir dir;
  auto model = testing::load_tiny(testing::make_tiny_bert(), dir);
  ASSERT_TRUE(model);
  // Computed before the threads start; afterwards they only read it.
  auto expected = embed_text(*model, "hello world").value();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto v = embed_text(*model, "hello world");
        // The comparison is exact, without a tolerance: the same text on the same model must give
        // equal floats however the calls overlap.
        if (!v || v.value() != expected) ++mismatches;
      }
    });
  }
  // The threads refer to locals of this test, so they must end before those go away and before the
  // counter is judged.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

// Sequences padded to one length in a batch, and split over threads whose
// shares end inside sequences: each sequence's vector is the one it has
// alone, and the rows of padding are zero; on every product kernel this
// processor runs, CBLAS included.
TEST(Encoder, PaddedBatchGivesEveryTextItsOwnVectorOnAnyNumberOfThreadsAndKernel) {
  const TinyBert bert = testing::make_tiny_bert();
  TempDir dir;
  auto model = testing::load_tiny(bert, dir);
  ASSERT_TRUE(model);
  // The views point at string literals, which outlive the test. The texts differ in length, so the
  // shorter ones get padding of different sizes in the batch.
  const std::vector<std::string_view> texts = {
      "hello world", "The cat sat on the mat.", kTexts[4], "cat", kTexts[3], "", "dog dog dog"};
  const std::vector<Encoding> encodings = model->tokenizer->encode_batch(texts);
  std::size_t seq = 0;
  for (const Encoding& e : encodings) seq = std::max(seq, e.ids.size());
  // Three extra positions give even the longest text some padding rows to check.
  seq += 3;
  const std::size_t batch = texts.size(), width = model->model.config().hidden_size;
  // Everything starts as padding, with mask 0; the loops below fill in only the real tokens.
  // Sequence b begins at b * seq: with seq 10, token 3 of sequence 2 lands at index 23.
  std::vector<std::int64_t> ids(batch * seq, 0), types(batch * seq, 0), mask(batch * seq, 0);
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t t = 0; t < encodings[b].ids.size(); ++t) {
      ids[b * seq + t] = encodings[b].ids[t];
      types[b * seq + t] = encodings[b].type_ids[t];
      mask[b * seq + t] = encodings[b].attention_mask[t];
    }
  }
  for (const gemm::Kernel kernel : {gemm::Kernel::none, gemm::Kernel::avx2, gemm::Kernel::avx512}) {
    // A kernel this processor lacks is passed over without failing the test.
    if (!gemm::runs(kernel)) continue;
    SCOPED_TRACE(gemm::kernel_name(kernel));
    // Loads the same weights again for the chosen kernel, so the reference made from bert holds
    // for each of them.
    const BertModel encoder =
        BertModel::load(TensorFile::open(dir / "model.safetensors"), model->model.config(), kernel);
    // Without this check, a load that settled on another kernel would go unnoticed and the wrong
    // one would be tested.
    ASSERT_EQ(encoder.kernel(), kernel);
    // Two and three do not divide the seven sequences evenly.
    for (std::size_t threads : {1, 2, 3, 7}) {
      SCOPED_TRACE(threads);
      const std::vector<float> hidden = encoder.forward(ids, types, mask, batch, seq, threads);
      ASSERT_EQ(hidden.size(), batch * seq * width);
      for (std::size_t b = 0; b < batch; ++b) {
        SCOPED_TRACE(texts[b]);
        const Encoding& e = encodings[b];
        // The reference sees the sequence alone and without the added padding, so influence from
        // neighbours or padding shows up as a difference.
        const std::vector<double> expected =
            testing::reference_embedding(bert, e.ids, e.type_ids, e.attention_mask);
        // Cuts sequence b out of the batch: seq rows of width floats from hidden, and the matching
        // seq entries of the mask.
        const std::vector<float> pooled = mean_pool_normalized(
            std::span<const float>(hidden).subspan(b * seq * width, seq * width),
            std::span<const std::int64_t>(mask).subspan(b * seq, seq), seq, width);
        double worst = 0;
        for (std::size_t i = 0; i < width; ++i) {
          worst = std::max(worst, std::abs(pooled[i] - expected[i]));
        }
        EXPECT_LT(worst, 1e-4);
        // Starts at the first position after the text's own tokens; at least three rows are
        // checked for each sequence.
        for (std::size_t t = e.ids.size(); t < seq; ++t) {
          const float* row = hidden.data() + (b * seq + t) * width;
          EXPECT_TRUE(std::all_of(row, row + width, [](float v) { return v == 0.0f; }))
              << "padding row " << t;
        }
      }
    }
  }
}

TEST(Encoder, BatchOfOnlyPaddingGivesZeros) {
  TempDir dir;
  auto model = testing::load_tiny(testing::make_tiny_bert(), dir);
  ASSERT_TRUE(model);
  const std::vector<std::int64_t> ids(2 * 5, 0), mask(2 * 5, 0);
  // The all-zero ids serve as type ids too. The arguments after the mask are 2 sequences, 5
  // positions and 2 threads.
  const std::vector<float> hidden = model->model.forward(ids, ids, mask, 2, 5, 2);
  ASSERT_EQ(hidden.size(), 2 * 5 * model->model.config().hidden_size);
  EXPECT_TRUE(std::all_of(hidden.begin(), hidden.end(), [](float v) { return v == 0.0f; }));
}

TEST(Pooling, AllZeroMaskGivesTheZeroVector) {
  // The rows are not zero, so a zero result can come only from the mask. Dividing by the count of
  // masked rows would be 0/0 here, and a NaN would fail the comparison.
  std::vector<float> hidden(3 * 4, 2.5f);
  std::vector<std::int64_t> mask(3, 0);
  auto pooled = mean_pool_normalized(hidden, mask, 3, 4);
  for (float v : pooled) EXPECT_EQ(v, 0.0f);
}

TEST(Pooling, OnlyMaskedRowsCount) {
  std::vector<float> hidden = {3, 0, 100, 100, 0, 4};  // rows (3,0), (100,100), (0,4)
  std::vector<std::int64_t> mask = {1, 0, 1};
  // Rows 0 and 2 sum to (3, 4), their mean is (1.5, 2) with length 2.5, and dividing gives (0.6,
  // 0.8). Had the middle row counted, both entries would be near 0.7.
  auto pooled = mean_pool_normalized(hidden, mask, 3, 2);
  EXPECT_FLOAT_EQ(pooled[0], 0.6f);
  EXPECT_FLOAT_EQ(pooled[1], 0.8f);
}

}  // namespace
}  // namespace ormelk::embeddings
