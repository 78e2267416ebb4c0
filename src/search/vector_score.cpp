#include "search/vector_score.hpp"

#include <SQLiteCpp/Column.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace ormelk::search {
namespace {

constexpr float kMinNorm = 1e-9F;

float float_at(const std::uint8_t* bytes) noexcept {
  std::uint32_t bits = 0;
  std::memcpy(&bits, bytes, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

}  // namespace

QueryVector::QueryVector(std::span<const float> v) noexcept : values(v) {
  float sum = 0.0F;
  for (float x : values) sum += x * x;
  norm = std::sqrt(sum);
}

float cosine_similarity(const QueryVector& query, std::span<const std::uint8_t> blob) noexcept {
  const std::size_t count = blob.size() / 4;
  if (query.values.empty() || count != query.values.size()) return 0.0F;
  float dot = 0.0F;
  float squares = 0.0F;
  for (std::size_t i = 0; i < count; ++i) {
    const float stored = float_at(blob.data() + 4 * i);
    dot += query.values[i] * stored;
    squares += stored * stored;
  }
  const float norm = std::sqrt(squares);
  if (query.norm < kMinNorm || norm < kMinNorm) return 0.0F;
  return dot / (query.norm * norm);
}

std::optional<ScoredId> score_embedding_row(const SQLite::Statement& row,
                                            const QueryVector& query) {
  const SQLite::Column id = row.getColumn(0);
  const SQLite::Column embedding = row.getColumn(1);
  if (id.getType() != SQLITE_INTEGER || embedding.getType() != SQLITE_BLOB) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(embedding.getBlob());
  const int bytes = embedding.getBytes();
  std::span<const std::uint8_t> blob;
  if (data != nullptr && bytes > 0) blob = {data, static_cast<std::size_t>(bytes)};
  return ScoredId{cosine_similarity(query, blob), id.getInt64()};
}

}  // namespace ormelk::search
