#include "embeddings/bert_model.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "embeddings/kernels.hpp"

namespace ormelk::embeddings {
namespace {

// Rows a thread takes through a layer's attention output and feed-forward
// part at a time: their intermediate values stay in the core's cache.
constexpr std::size_t kChunkRows = 128;
// Rows a thread is given at least; the threads' shares start at multiples of it.
constexpr std::size_t kShareRows = 8;

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// Uninitialised storage: every element is written before it is read.
std::unique_ptr<float[]> scratch(std::size_t n) {
  return std::make_unique_for_overwrite<float[]>(n);
}

}  // namespace

BertModel BertModel::load(std::shared_ptr<const TensorFile> weights, const BertConfig& config,
                          gemm::Kernel kernel) {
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
    Linear l{tensor(name + ".weight", {out, in}),
             tensor(name + ".bias", {out}),
             static_cast<std::size_t>(in),
             static_cast<std::size_t>(out),
             nullptr,
             nullptr,
             {}};
    l.w = l.weight.data();
    l.b = l.bias.data();
    return l;
  };

  BertModel model;
  model.config_ = config;
  // A kernel this processor lacks gives way to the next narrower one.
  while (!gemm::runs(kernel)) kernel = static_cast<gemm::Kernel>(static_cast<int>(kernel) - 1);
  model.kernel_ = kernel;
  const bool ours = kernel != gemm::Kernel::none;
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
    for (Linear* l : {&layer.qkv, &layer.attention_out, &layer.intermediate, &layer.output}) {
      model.pack(*l);
    }
    if (ours) {
      // The packed copy is all the kernel reads.
      layer.qkv.w = nullptr;
      layer.qkv.b = nullptr;
      layer.qkv_weight.reset();
      layer.qkv_bias.reset();
    }
    model.layers_.push_back(std::move(layer));
  }
  // Without a kernel of ours the products go to CBLAS from the threads that
  // forward() starts itself: one BLAS thread each, instead of a pool per
  // call on every core.
  if (!ours) openblas_set_num_threads(1);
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

void BertModel::pack(Linear& linear) const {
  if (kernel_ == gemm::Kernel::none) return;
  linear.packed.pack_transposed(kernel_, linear.w, linear.in, linear.out, linear.in, 1.0f,
                                linear.b);
}

// y = x·Wᵀ + b for `rows` rows of x (then `epilogue`, on our kernel only).
void BertModel::apply(const Linear& linear, const float* x, std::size_t rows, float* y,
                      gemm::Epilogue epilogue) {
  if (rows == 0) return;
  if (linear.packed.data() != nullptr) {
    gemm::multiply(x, linear.in, rows, linear.packed, y, linear.out, epilogue);
    return;
  }
  kernels::fill_rows(y, linear.b, rows, linear.out);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
              static_cast<int>(linear.out), static_cast<int>(linear.in), 1.0f, x,
              static_cast<int>(linear.in), linear.w, static_cast<int>(linear.in), 1.0f, y,
              static_cast<int>(linear.out));
}

// The embeddings of the attended tokens, row by row, then their LayerNorm.
void BertModel::embed(std::span<const std::int64_t> ids, std::span<const std::int64_t> type_ids,
                      std::size_t seq, const Workspace& w, float* x) const {
  const std::size_t hidden = config_.hidden_size;
  for (std::size_t r = 0; r < w.origin.size(); ++r) {
    const std::size_t t = w.origin[r];
    const float* word = word_embeddings_.data() + static_cast<std::size_t>(ids[t]) * hidden;
    const float* position = position_embeddings_.data() + (t % seq) * hidden;
    const float* token_type =
        token_type_embeddings_.data() + static_cast<std::size_t>(type_ids[t]) * hidden;
    float* row = x + r * hidden;
    for (std::size_t i = 0; i < hidden; ++i) row[i] = word[i] + token_type[i] + position[i];
  }
  kernels::add_layer_norm(x, nullptr, embedding_norm_.weight.data(), embedding_norm_.bias.data(),
                          static_cast<float>(config_.layer_norm_eps), w.origin.size(), hidden);
}

// The state of one forward call that its threads share. Thread i works on
// rows [bounds[i], bounds[i + 1]); the barrier (absent with one thread)
// separates a layer's query/key/value products, which every thread's
// attention reads, from the use of them.
struct BertModel::Pass {
  Workspace& w;
  std::vector<std::size_t> bounds;
  std::barrier<>* barrier = nullptr;
};

// Self-attention of rows [begin, end) into s.context (row begin first): per
// sequence and head, the scores Q_h·K_hᵀ/√d of these rows against the
// sequence's attended tokens go through the softmax and are multiplied with
// V_h straight into the head's columns.
void BertModel::attend(const Layer& layer, const Pass& pass, std::size_t begin, std::size_t end,
                       Scratch& s) const {
  const std::size_t hidden = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  const std::size_t d = hidden / heads;
  const std::size_t ld = 3 * hidden;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const bool ours = kernel_ != gemm::Kernel::none;
  const std::vector<std::size_t>& starts = pass.w.starts;
  const float* qkv = pass.w.qkv.data();
  // The sequence holding row `begin`: the last whose first row is at most begin.
  std::size_t b = static_cast<std::size_t>(
      std::upper_bound(starts.begin(), starts.end() - 1, begin) - starts.begin() - 1);
  for (std::size_t row = begin; row < end; ++b) {
    const std::size_t keys_begin = starts[b], keys_end = starts[b + 1];
    if (keys_end <= row) continue;
    const std::size_t rows = std::min(end, keys_end) - row;
    const std::size_t keys = keys_end - keys_begin;
    const float* q = qkv + row * ld;
    const float* k = qkv + keys_begin * ld + hidden;
    const float* v = qkv + keys_begin * ld + 2 * hidden;
    float* context = s.context.data() + (row - begin) * hidden;
    float* scores = s.scores.data();
    for (std::size_t h = 0; h < heads; ++h) {
      if (ours) {
        s.keys.pack_transposed(kernel_, k + h * d, ld, keys, d, scale);
        gemm::multiply(q + h * d, ld, rows, s.keys, scores, keys);
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                    static_cast<int>(keys), static_cast<int>(d), scale, q + h * d,
                    static_cast<int>(ld), k + h * d, static_cast<int>(ld), 0.0f, scores,
                    static_cast<int>(keys));
      }
      if (ours) {
        gemm::softmax_rows(kernel_, scores, rows, keys);
      } else {
        for (std::size_t i = 0; i < rows; ++i) {
          kernels::softmax_row(scores + i * keys, pass.w.zeros.data(), keys);
        }
      }
      if (ours) {
        s.values.pack(kernel_, v + h * d, ld, keys, d);
        gemm::multiply(scores, keys, rows, s.values, context + h * d, hidden);
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows),
                    static_cast<int>(d), static_cast<int>(keys), 1.0f, scores,
                    static_cast<int>(keys), v + h * d, static_cast<int>(ld), 0.0f, context + h * d,
                    static_cast<int>(hidden));
      }
    }
    row += rows;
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

// Every layer over one thread's rows: their query/key/value products, then
// (after the barrier) chunk by chunk the attention, its output projection
// and LayerNorm, the feed-forward part and its LayerNorm.
void BertModel::run_rows(Pass& pass, std::size_t worker) const {
  const std::size_t hidden = config_.hidden_size;
  const std::size_t inner = config_.intermediate_size;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  const std::size_t begin = pass.bounds[worker], end = pass.bounds[worker + 1];
  Scratch& s = pass.w.scratch[worker];
  float* x = pass.w.x.data();
  // Our kernels apply the exact GELU to the feed-forward product's tiles
  // while they are in registers.
  const bool fused_gelu = kernel_ != gemm::Kernel::none && config_.hidden_act == HiddenAct::Gelu;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const Layer& layer = layers_[l];
    apply(layer.qkv, x + begin * hidden, end - begin, pass.w.qkv.data() + begin * 3 * hidden);
    if (pass.barrier != nullptr) pass.barrier->arrive_and_wait();
    for (std::size_t c = begin; c < end; c += kChunkRows) {
      const std::size_t rows = std::min(kChunkRows, end - c);
      float* xc = x + c * hidden;
      attend(layer, pass, c, c + rows, s);
      apply(layer.attention_out, s.context.data(), rows, s.projected.data());
      kernels::add_layer_norm(xc, s.projected.data(), layer.attention_norm.weight.data(),
                              layer.attention_norm.bias.data(), eps, rows, hidden);
      if (fused_gelu) {
        apply(layer.intermediate, xc, rows, s.inner.data(), gemm::Epilogue::gelu_erf);
      } else {
        apply(layer.intermediate, xc, rows, s.inner.data());
        activate(s.inner.data(), rows * inner);
      }
      apply(layer.output, s.inner.data(), rows, s.projected.data());
      kernels::add_layer_norm(xc, s.projected.data(), layer.output_norm.weight.data(),
                              layer.output_norm.bias.data(), eps, rows, hidden);
    }
    // The next layer's products overwrite keys and values that others may
    // still be reading.
    if (pass.barrier != nullptr && l + 1 < layers_.size()) pass.barrier->arrive_and_wait();
  }
}

std::vector<float> BertModel::forward(std::span<const std::int64_t> ids,
                                      std::span<const std::int64_t> type_ids,
                                      std::span<const std::int64_t> mask, std::size_t batch,
                                      std::size_t seq, std::size_t threads) const {
  const std::size_t tokens = batch * seq;
  if (ids.size() != tokens || type_ids.size() != tokens || mask.size() != tokens) {
    fail(fmt::format("inputs of {}, {} and {} entries for {} × {} tokens", ids.size(),
                     type_ids.size(), mask.size(), batch, seq));
  }
  if (seq > config_.max_position_embeddings) {
    fail(fmt::format("sequence of {} tokens exceeds the {} positions of the model", seq,
                     config_.max_position_embeddings));
  }
  for (std::size_t t = 0; t < tokens; ++t) {
    if (ids[t] < 0 || static_cast<std::uint64_t>(ids[t]) >= config_.vocab_size) {
      fail(fmt::format("token id {} is outside the vocabulary of {}", ids[t], config_.vocab_size));
    }
    if (type_ids[t] < 0 || static_cast<std::uint64_t>(type_ids[t]) >= config_.type_vocab_size) {
      fail(fmt::format("token type id {} is outside the {} token types", type_ids[t],
                       config_.type_vocab_size));
    }
  }
  const std::size_t hidden = config_.hidden_size;
  thread_local Workspace w;
  w.origin.clear();
  w.starts.clear();
  for (std::size_t b = 0; b < batch; ++b) {
    w.starts.push_back(w.origin.size());
    for (std::size_t t = b * seq; t < (b + 1) * seq; ++t) {
      if (mask[t] != 0) w.origin.push_back(t);
    }
  }
  w.starts.push_back(w.origin.size());
  const std::size_t rows = w.origin.size();
  if (rows == 0) return std::vector<float>(tokens * hidden, 0.0f);

  const std::size_t workers = std::clamp<std::size_t>(
      std::min(threads, (rows + kShareRows - 1) / kShareRows), 1, std::size_t{64});
  const std::size_t chunk = std::min(kChunkRows, rows);
  auto at_least = [](std::vector<float>& buffer, std::size_t n) {
    if (buffer.size() < n) buffer.resize(n);
  };
  at_least(w.x, rows * hidden);
  at_least(w.qkv, rows * 3 * hidden);
  at_least(w.zeros, seq);
  if (w.scratch.size() < workers) w.scratch.resize(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    Scratch& s = w.scratch[i];
    at_least(s.context, chunk * hidden);
    at_least(s.projected, chunk * hidden);
    at_least(s.inner, chunk * config_.intermediate_size);
    at_least(s.scores, chunk * seq);
    const std::size_t d = hidden / config_.num_attention_heads;
    s.keys.reserve(d, seq);
    s.values.reserve(seq, d);
  }

  embed(ids, type_ids, seq, w, w.x.data());
  Pass pass{w, {}, nullptr};
  for (std::size_t i = 0; i <= workers; ++i) {
    pass.bounds.push_back(i == workers ? rows : rows * i / workers / kShareRows * kShareRows);
  }
  if (workers == 1) {
    run_rows(pass, 0);
  } else {
    std::barrier<> barrier(static_cast<std::ptrdiff_t>(workers));
    pass.barrier = &barrier;
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    std::exception_ptr failure;
    for (std::size_t i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back([this, &pass, i] { run_rows(pass, i); });
      } catch (...) {
        // The shares without a thread stay undone: the others must not wait
        // for them, and the call fails once they are through.
        failure = std::current_exception();
        for (std::size_t j = i; j < workers; ++j) barrier.arrive_and_drop();
        break;
      }
    }
    run_rows(pass, 0);
    for (std::jthread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
  }
  if (rows == tokens) return std::vector<float>(w.x.begin(), w.x.begin() + tokens * hidden);
  std::vector<float> out(tokens * hidden, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    std::memcpy(out.data() + w.origin[r] * hidden, w.x.data() + r * hidden, hidden * sizeof(float));
  }
  return out;
}

}  // namespace ormelk::embeddings
