/*
 * Scores a query vector against a stored embedding by cosine, from little-endian bytes or from
 * floats already decoded. Both routes sum in index order, reuse the norm the query took at
 * construction and finish in cosine_from_dot, so the same floats give the same score either way.
 */
#include "search/vector_score.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace ormelk::search {
namespace {

constexpr float kMinNorm = 1e-9F;

}  // namespace

float stored_float(const std::uint8_t* bytes) noexcept {
  std::uint32_t bits = 0;
  // Copied bytewise because a float inside a blob need not be aligned for a direct read.
  std::memcpy(&bits, bytes, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

QueryVector::QueryVector(std::span<const float> v) noexcept : values(v), norm(vector_norm(v)) {}

float vector_norm(std::span<const float> values) noexcept {
  float sum = 0.0F;
  for (float x : values) sum += x * x;
  return std::sqrt(sum);
}

float cosine_from_dot(float dot, float query_norm, float norm) noexcept {
  // Without this a zero vector would divide 0 by 0 and score NaN. A NaN norm fails both
  // comparisons, so it passes through and the score is NaN.
  if (query_norm < kMinNorm || norm < kMinNorm) return 0.0F;
  return dot / (query_norm * norm);
}

float cosine_similarity(const QueryVector& query, std::span<const std::uint8_t> blob) noexcept {
  const std::size_t count = blob.size() / 4;
  if (query.values.empty() || count != query.values.size()) return 0.0F;
  float dot = 0.0F;
  float squares = 0.0F;
  for (std::size_t i = 0; i < count; ++i) {
    const float stored = stored_float(blob.data() + 4 * i);
    dot += query.values[i] * stored;
    squares += stored * stored;
  }
  return cosine_from_dot(dot, query.norm, std::sqrt(squares));
}

float cosine_of_values(const QueryVector& query, std::span<const float> stored) noexcept {
  if (query.values.empty() || stored.size() != query.values.size()) return 0.0F;
  float dot = 0.0F;
  for (std::size_t i = 0; i < stored.size(); ++i) dot += query.values[i] * stored[i];
  return cosine_from_dot(dot, query.norm, vector_norm(stored));
}

}  // namespace ormelk::search
