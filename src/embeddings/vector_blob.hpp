// EmbeddingVector and its stored form, the vector BLOB: every value in order
// as its four little-endian IEEE-754 single-precision bytes, no header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ormelk::embeddings {

// Number of values in an embedding of the sentence model.
inline constexpr std::size_t kEmbeddingDims = 384;
// Bytes of a stored embedding of kEmbeddingDims values.
inline constexpr std::size_t kEmbeddingBlobBytes = kEmbeddingDims * 4;

// The model's output for one text: kEmbeddingDims values of unit norm (the
// zero vector when nothing was pooled). A decoded BLOB may hold another count.
using EmbeddingVector = std::vector<float>;

// 4 × values.size() bytes, value i at bytes 4i..4i+3, little-endian whatever
// the host's byte order.
std::vector<std::uint8_t> encode_embedding_blob(std::span<const float> values);

// One value per complete group of four bytes; a trailing group of fewer than
// four bytes is ignored. encode → decode gives back the values bit for bit.
EmbeddingVector decode_embedding_blob(std::span<const std::uint8_t> blob);

}  // namespace ormelk::embeddings
