/*
 * Computes the embedding the encoder is expected to give, with plain loops over doubles and one
 * sequence at a time. Word, type and position rows are summed and normalised, then pass through
 * the layers, where attention and a two-step feed-forward each end in a residual sum and a
 * normalisation. The last states are averaged under the mask and scaled to unit length. Weights
 * are fetched from the TinyBert by name at the point of use, so its tensor names and row-major
 * layout must agree with the lookups here; the helpers share no other state.
 */
#include "reference_bert.hpp"

#include <cmath>
#include <string>

namespace ormelk::testing {
namespace {

using Matrix = std::vector<std::vector<double>>;  // [token][feature]

const std::vector<float>& tensor(const TinyBert& bert, const std::string& name) {
  return bert.tensors.at(name);
}

// The output width comes from the bias and the input width from the first row, so `x` must not be
// empty. Weights are stored one output after another: with 384 inputs, output 1 uses entries 384
// to 767.
Matrix linear(const TinyBert& bert, const Matrix& x, const std::string& name) {
  const auto& w = tensor(bert, name + ".weight");
  const auto& b = tensor(bert, name + ".bias");
  const std::size_t out = b.size(), in = x[0].size();
  Matrix y(x.size(), std::vector<double>(out));
  for (std::size_t t = 0; t < x.size(); ++t) {
    for (std::size_t o = 0; o < out; ++o) {
      double sum = b[o];
      for (std::size_t i = 0; i < in; ++i) sum += x[t][i] * w[o * in + i];
      y[t][o] = sum;
    }
  }
  return y;
}

// Normalises each token's row in place, dividing the variance by the feature count, not by one
// less. A row {1, 3} has mean 2 and variance 1, so it becomes about {-1, 1} before scale and bias.
// The epsilon sits inside the root and keeps a constant row from dividing by zero.
void layer_norm(const TinyBert& bert, Matrix& x, const std::string& name) {
  const auto& g = tensor(bert, name + ".weight");
  const auto& b = tensor(bert, name + ".bias");
  const double eps = bert.config["layer_norm_eps"].get<double>();
  for (auto& row : x) {
    double mean = 0, var = 0;
    for (double v : row) mean += v;
    mean /= row.size();
    for (double v : row) var += (v - mean) * (v - mean);
    var /= row.size();
    for (std::size_t i = 0; i < row.size(); ++i) {
      row[i] = (row[i] - mean) / std::sqrt(var + eps) * g[i] + b[i];
    }
  }
}

// A name other than the two tested here falls through to the exact, erf-based GELU.
double activation(const std::string& kind, double v) {
  if (kind == "relu") return v > 0 ? v : 0;
  if (kind == "geluapproximate") {
    return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
  }
  return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
}

// Head h works on features h * d to h * d + d - 1 of the shared projections, and its result goes
// back into the same slice. The caller applies the output projection. `p` must end in a dot.
Matrix self_attention(const TinyBert& bert, const Matrix& x, const std::string& p,
                      const std::vector<std::uint32_t>& mask) {
  Matrix q = linear(bert, x, p + "attention.self.query");
  Matrix k = linear(bert, x, p + "attention.self.key");
  Matrix v = linear(bert, x, p + "attention.self.value");
  const std::size_t n = x.size(), hidden = x[0].size();
  const std::size_t heads = bert.options.heads, d = hidden / heads;
  Matrix context(n, std::vector<double>(hidden, 0.0));
  for (std::size_t h = 0; h < heads; ++h) {
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> weights(n);
      double max = -INFINITY;
      for (std::size_t j = 0; j < n; ++j) {
        double s = 0;
        for (std::size_t c = 0; c < d; ++c) s += q[i][h * d + c] * k[j][h * d + c];
        // The mask applies to the key j, not to the query i: a masked token still gets a row of
        // its own, which pooling later leaves out.
        weights[j] = s / std::sqrt(static_cast<double>(d)) + (mask[j] ? 0.0 : -1e30);
        max = std::max(max, weights[j]);
      }
      double total = 0;
      // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and the
      // total is at least 1. Next to an unmasked score, -1e30 becomes exactly 0.
      for (double& w : weights) total += (w = std::exp(w - max));
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t c = 0; c < d; ++c)
          context[i][h * d + c] += weights[j] / total * v[j][h * d + c];
      }
    }
  }
  return context;
}

}  // namespace

std::vector<double> reference_embedding(const TinyBert& bert, const std::vector<std::uint32_t>& ids,
                                        const std::vector<std::uint32_t>& type_ids,
                                        const std::vector<std::uint32_t>& mask) {
  const std::size_t n = ids.size(), hidden = 384;
  const auto& word = tensor(bert, "embeddings.word_embeddings.weight");
  const auto& position = tensor(bert, "embeddings.position_embeddings.weight");
  const auto& type = tensor(bert, "embeddings.token_type_embeddings.weight");
  Matrix x(n, std::vector<double>(hidden));
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t i = 0; i < hidden; ++i) {
      // The first term is widened to double so that the whole sum is done in double.
      x[t][i] = double(word[ids[t] * hidden + i]) + type[type_ids[t] * hidden + i] +
                position[t * hidden + i];
    }
  }
  layer_norm(bert, x, "embeddings.LayerNorm");
  const std::string act = bert.config["hidden_act"];
  for (std::size_t l = 0; l < bert.options.layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    Matrix attended = linear(bert, self_attention(bert, x, p, mask), p + "attention.output.dense");
    for (std::size_t t = 0; t < n; ++t) {
      // The residual is added before the normalisation. This one adds the layer's input; the
      // second, further down, adds the normalised attention result.
      for (std::size_t i = 0; i < hidden; ++i) attended[t][i] += x[t][i];
    }
    layer_norm(bert, attended, p + "attention.output.LayerNorm");
    Matrix inner = linear(bert, attended, p + "intermediate.dense");
    for (auto& row : inner) {
      for (double& v : row) v = activation(act, v);
    }
    Matrix out = linear(bert, inner, p + "output.dense");
    for (std::size_t t = 0; t < n; ++t) {
      for (std::size_t i = 0; i < hidden; ++i) out[t][i] += attended[t][i];
    }
    layer_norm(bert, out, p + "output.LayerNorm");
    x = std::move(out);
  }
  std::vector<double> pooled(hidden, 0.0);
  double count = 0;
  for (std::size_t t = 0; t < n; ++t) {
    count += mask[t];
    for (std::size_t i = 0; i < hidden; ++i) pooled[i] += x[t][i] * mask[t];
  }
  double norm = 0;
  for (double& v : pooled) {
    // With a mask of zeros the sums are 0 and stay 0 over the 1e-9 floor; the floor on the norm
    // then gives a zero vector instead of NaN.
    v /= std::max(count, 1e-9);
    norm += v * v;
  }
  norm = std::max(std::sqrt(norm), 1e-9);
  for (double& v : pooled) v /= norm;
  return pooled;
}

}  // namespace ormelk::testing
