/*
 * Converts floats to bytes and back by shifting their 32-bit patterns, so the host's byte order
 * never matters.
 */
#include "embeddings/vector_blob.hpp"

#include <bit>

namespace ormelk::embeddings {

std::vector<std::uint8_t> encode_embedding_blob(std::span<const float> values) {
  std::vector<std::uint8_t> blob(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(values[i]);
    // 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

EmbeddingVector decode_embedding_blob(std::span<const std::uint8_t> blob) {
  // Integer division drops an incomplete group: 10 bytes give 2 values.
  EmbeddingVector values(blob.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    // Widened before the shift, because a byte promoted to int could overflow when shifted by 24.
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t{blob[4 * i + b]} << (8 * b);
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

}  // namespace ormelk::embeddings
