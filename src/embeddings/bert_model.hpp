// BertModel: the BERT encoder (embeddings, then self-attention layers) in
// 32-bit floats over weights held by a TensorFile. Its matrix products run on
// our own kernels (gemm.hpp: AVX-512, or AVX2 with FMA) where the processor
// has them, with the weights packed for the kernel at load, and on CBLAS
// elsewhere.
//
// The model is immutable after load() and shared read-only: forward() uses
// per-thread buffers only and may run on any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "embeddings/bert_config.hpp"
#include "embeddings/gemm.hpp"
#include "embeddings/safetensors.hpp"

namespace ormelk::embeddings {

class BertModel {
 public:
  // Builds the encoder from the tensors named "embeddings.*" and
  // "encoder.layer.N.*" (or, when those are missing and the configuration
  // names a model_type, "<model_type>.embeddings.*" ...). Throws
  // std::runtime_error for a missing tensor, a tensor of the wrong shape or a
  // hidden size that the heads do not divide. The products run on `kernel`,
  // or on the widest kernel below it that this processor runs
  // (gemm::Kernel::none: CBLAS).
  static BertModel load(std::shared_ptr<const TensorFile> weights, const BertConfig& config,
                        gemm::Kernel kernel = gemm::widest_kernel());

  // The last layer's hidden states of `batch` sequences of `seq` tokens each:
  // batch·seq·hidden_size values, token-major. ids, type_ids and mask hold
  // batch·seq entries; a token whose mask is 0 is neither attended to nor
  // computed: its row is zero. Up to `threads` threads share the work (the
  // caller's and threads started for the call, which end with it). Throws
  // std::runtime_error when seq exceeds max_position_embeddings, an id lies
  // outside the vocabulary or a type id outside type_vocab_size.
  std::vector<float> forward(std::span<const std::int64_t> ids,
                             std::span<const std::int64_t> type_ids,
                             std::span<const std::int64_t> mask, std::size_t batch, std::size_t seq,
                             std::size_t threads = 1) const;

  const BertConfig& config() const { return config_; }
  // The kernel the products run on.
  gemm::Kernel kernel() const { return kernel_; }

 private:
  struct Linear {
    FloatTensor weight;  // [out, in]
    FloatTensor bias;    // [out]
    std::size_t in = 0, out = 0;
    const float* w = nullptr;  // the weight's values (weight's, or a fused copy)
    const float* b = nullptr;
    gemm::Panels packed;  // weight and bias for our kernel, when one runs
  };
  struct Norm {
    FloatTensor weight, bias;
  };
  struct Layer {
    // query, key and value side by side: one product gives all three.
    Linear qkv;
    std::unique_ptr<float[]> qkv_weight, qkv_bias;
    Linear attention_out, intermediate, output;
    Norm attention_norm, output_norm;
  };

  // What one thread of a forward call works in: a chunk of rows at a time.
  struct Scratch {
    std::vector<float> context, projected, inner, scores;
    gemm::Panels keys, values;  // one head's, packed
  };
  // Scratch of a forward call, kept by the calling thread between calls (the
  // buffers only grow, so repeated calls touch no fresh pages) and shared
  // with the threads it starts, one Scratch each. Rows are those of the
  // attended tokens only.
  struct Workspace {
    std::vector<float> x, qkv, zeros;
    std::vector<std::size_t> origin;  // row → token index in the batch
    std::vector<std::size_t> starts;  // sequence → its first row; one more at the end
    std::vector<Scratch> scratch;
  };
  struct Pass;

  BertModel() = default;
  void embed(std::span<const std::int64_t> ids, std::span<const std::int64_t> type_ids,
             std::size_t seq, const Workspace& w, float* x) const;
  void run_rows(Pass& pass, std::size_t worker) const;
  void attend(const Layer& layer, const Pass& pass, std::size_t begin, std::size_t end,
              Scratch& s) const;
  void activate(float* x, std::size_t n) const;
  static void apply(const Linear& linear, const float* x, std::size_t rows, float* y,
                    gemm::Epilogue epilogue = gemm::Epilogue::none);
  void pack(Linear& linear) const;
  static void fuse_qkv(Layer& layer, const std::array<Linear, 3>& parts);

  std::shared_ptr<const TensorFile> weights_;
  BertConfig config_;
  gemm::Kernel kernel_ = gemm::Kernel::none;
  FloatTensor word_embeddings_, position_embeddings_, token_type_embeddings_;
  Norm embedding_norm_;
  std::vector<Layer> layers_;
};

}  // namespace ormelk::embeddings
