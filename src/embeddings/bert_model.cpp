#include "embeddings/bert_model.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "embeddings/kernels.hpp"

namespace ormelk::embeddings {
namespace {

// Added to the attention score of a masked key: large enough that its
// softmax weight is exactly 0, finite so that a row of masked keys stays a
// plain (uniform) softmax instead of NaN.
constexpr float kMaskBias = -1e30f;

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// Uninitialised storage: every element is written before it is read.
std::unique_ptr<float[]> scratch(std::size_t n) {
  return std::make_unique_for_overwrite<float[]>(n);
}

}  // namespace

BertModel BertModel::load(std::shared_ptr<const TensorFile> weights, const BertConfig& config) {
  const std::uint64_t hidden = config.hidden_size;
  if (hidden == 0 || config.num_attention_heads == 0 || hidden % config.num_attention_heads != 0) {
    fail(fmt::format("hidden size {} is not a multiple of the number of attention heads {}", hidden,
                     config.num_attention_heads));
  }
  std::string prefix;
  if (weights->find("embeddings.word_embeddings.weight") == nullptr && config.model_type &&
      weights->find(*config.model_type + ".embeddings.word_embeddings.weight") != nullptr) {
    prefix = *config.model_type + ".";
  }
  auto tensor = [&](const std::string& name, std::vector<std::uint64_t> shape) {
    return weights->floats(prefix + name, shape);
  };
  auto norm = [&](const std::string& name) {
    return Norm{tensor(name + ".weight", {hidden}), tensor(name + ".bias", {hidden})};
  };
  auto linear = [&](const std::string& name, std::uint64_t in, std::uint64_t out) {
    Linear l{tensor(name + ".weight", {out, in}), tensor(name + ".bias", {out}),
             static_cast<std::size_t>(in), static_cast<std::size_t>(out)};
    l.w = l.weight.data();
    l.b = l.bias.data();
    return l;
  };

  BertModel model;
  model.config_ = config;
  model.word_embeddings_ = tensor("embeddings.word_embeddings.weight", {config.vocab_size, hidden});
  model.position_embeddings_ =
      tensor("embeddings.position_embeddings.weight", {config.max_position_embeddings, hidden});
  model.token_type_embeddings_ =
      tensor("embeddings.token_type_embeddings.weight", {config.type_vocab_size, hidden});
  model.embedding_norm_ = norm("embeddings.LayerNorm");
  for (std::uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    Layer layer;
    fuse_qkv(layer, {linear(p + "attention.self.query", hidden, hidden),
                     linear(p + "attention.self.key", hidden, hidden),
                     linear(p + "attention.self.value", hidden, hidden)});
    layer.attention_out = linear(p + "attention.output.dense", hidden, hidden);
    layer.attention_norm = norm(p + "attention.output.LayerNorm");
    layer.intermediate = linear(p + "intermediate.dense", hidden, config.intermediate_size);
    layer.output = linear(p + "output.dense", config.intermediate_size, hidden);
    layer.output_norm = norm(p + "output.LayerNorm");
    model.layers_.push_back(std::move(layer));
  }
  model.weights_ = std::move(weights);
  return model;
}

void BertModel::fuse_qkv(Layer& layer, const std::array<Linear, 3>& parts) {
  const std::size_t hidden = parts[0].in;
  layer.qkv_weight = scratch(3 * hidden * hidden);
  layer.qkv_bias = scratch(3 * hidden);
  for (std::size_t i = 0; i < 3; ++i) {
    std::memcpy(layer.qkv_weight.get() + i * hidden * hidden, parts[i].weight.data(),
                hidden * hidden * sizeof(float));
    std::memcpy(layer.qkv_bias.get() + i * hidden, parts[i].bias.data(), hidden * sizeof(float));
  }
  layer.qkv.in = hidden;
  layer.qkv.out = 3 * hidden;
  layer.qkv.w = layer.qkv_weight.get();
  layer.qkv.b = layer.qkv_bias.get();
}

// y = x·Wᵀ + b for `rows` rows of x.
void BertModel::apply(const Linear& linear, const float* x, std::size_t rows, float* y) {
  kernels::fill_rows(y, linear.b, rows, linear.out);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
              static_cast<int>(linear.out), static_cast<int>(linear.in), 1.0f, x,
              static_cast<int>(linear.in), linear.w, static_cast<int>(linear.in), 1.0f, y,
              static_cast<int>(linear.out));
}

void BertModel::embed(std::span<const std::int64_t> ids, std::span<const std::int64_t> type_ids,
                      std::size_t batch, std::size_t seq, float* x) const {
  const std::size_t hidden = config_.hidden_size;
  for (std::size_t t = 0; t < batch * seq; ++t) {
    const std::int64_t id = ids[t];
    const std::int64_t type = type_ids[t];
    if (id < 0 || static_cast<std::uint64_t>(id) >= config_.vocab_size) {
      fail(fmt::format("token id {} is outside the vocabulary of {}", id, config_.vocab_size));
    }
    if (type < 0 || static_cast<std::uint64_t>(type) >= config_.type_vocab_size) {
      fail(fmt::format("token type id {} is outside the {} token types", type,
                       config_.type_vocab_size));
    }
    const float* word = word_embeddings_.data() + static_cast<std::size_t>(id) * hidden;
    const float* position = position_embeddings_.data() + (t % seq) * hidden;
    const float* token_type =
        token_type_embeddings_.data() + static_cast<std::size_t>(type) * hidden;
    float* row = x + t * hidden;
    for (std::size_t i = 0; i < hidden; ++i) row[i] = word[i] + token_type[i] + position[i];
  }
  kernels::add_layer_norm(x, nullptr, embedding_norm_.weight.data(), embedding_norm_.bias.data(),
                          static_cast<float>(config_.layer_norm_eps), batch * seq, hidden);
}

// Multi-head self-attention of one layer: per sequence and head, the scores
// Q_h·K_hᵀ/√d go through the masked softmax in one pass and are multiplied
// with V_h straight into the head's columns of `context`.
void BertModel::attention(const Layer& layer, const float* x, std::span<const std::int64_t> mask,
                          std::size_t batch, std::size_t seq, Workspace& w) const {
  const std::size_t hidden = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  const std::size_t d = hidden / heads;
  const std::size_t tokens = batch * seq;
  // Row t of qkv: the token's query, key and value, hidden values each.
  float* qkv = w.qkv.data();
  const float* q = qkv;
  const float* k = qkv + hidden;
  const float* v = qkv + 2 * hidden;
  float* scores = w.scores.data();
  float* bias = w.bias.data();
  float* context = w.context.data();
  apply(layer.qkv, x, tokens, qkv);

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const int n = static_cast<int>(seq), dh = static_cast<int>(d), ld = static_cast<int>(3 * hidden),
            ldc = static_cast<int>(hidden);
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t j = 0; j < seq; ++j) bias[j] = mask[b * seq + j] != 0 ? 0.0f : kMaskBias;
    for (std::size_t h = 0; h < heads; ++h) {
      const std::size_t offset = b * seq * 3 * hidden + h * d;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, dh, scale, q + offset, ld,
                  k + offset, ld, 0.0f, scores, n);
      for (std::size_t i = 0; i < seq; ++i) kernels::softmax_row(scores + i * seq, bias, seq);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, dh, n, 1.0f, scores, n, v + offset,
                  ld, 0.0f, context + b * seq * hidden + h * d, ldc);
    }
  }
}

void BertModel::activate(float* x, std::size_t n) const {
  switch (config_.hidden_act) {
    case HiddenAct::Gelu:
      kernels::gelu_erf(x, n);
      break;
    case HiddenAct::GeluApproximate:
      kernels::gelu_tanh(x, n);
      break;
    case HiddenAct::Relu:
      kernels::relu(x, n);
      break;
  }
}

std::vector<float> BertModel::forward(std::span<const std::int64_t> ids,
                                      std::span<const std::int64_t> type_ids,
                                      std::span<const std::int64_t> mask, std::size_t batch,
                                      std::size_t seq) const {
  const std::size_t tokens = batch * seq;
  if (ids.size() != tokens || type_ids.size() != tokens || mask.size() != tokens) {
    fail(fmt::format("inputs of {}, {} and {} entries for {} × {} tokens", ids.size(),
                     type_ids.size(), mask.size(), batch, seq));
  }
  if (seq > config_.max_position_embeddings) {
    fail(fmt::format("sequence of {} tokens exceeds the {} positions of the model", seq,
                     config_.max_position_embeddings));
  }
  const std::size_t hidden = config_.hidden_size;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  std::vector<float> x(tokens * hidden);
  if (tokens == 0) return x;
  const std::size_t inner_size = tokens * config_.intermediate_size;
  thread_local Workspace w;
  auto at_least = [](std::vector<float>& buffer, std::size_t n) {
    if (buffer.size() < n) buffer.resize(n);
  };
  at_least(w.qkv, 3 * tokens * hidden);
  at_least(w.context, tokens * hidden);
  at_least(w.projected, tokens * hidden);
  at_least(w.inner, inner_size);
  at_least(w.scores, seq * seq);
  at_least(w.bias, seq);
  embed(ids, type_ids, batch, seq, x.data());
  for (const Layer& layer : layers_) {
    attention(layer, x.data(), mask, batch, seq, w);
    apply(layer.attention_out, w.context.data(), tokens, w.projected.data());
    kernels::add_layer_norm(x.data(), w.projected.data(), layer.attention_norm.weight.data(),
                            layer.attention_norm.bias.data(), eps, tokens, hidden);
    apply(layer.intermediate, x.data(), tokens, w.inner.data());
    activate(w.inner.data(), inner_size);
    apply(layer.output, w.inner.data(), tokens, w.projected.data());
    kernels::add_layer_norm(x.data(), w.projected.data(), layer.output_norm.weight.data(),
                            layer.output_norm.bias.data(), eps, tokens, hidden);
  }
  return x;
}

}  // namespace ormelk::embeddings
