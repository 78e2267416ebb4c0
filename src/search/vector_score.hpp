// Cosine scoring of stored embeddings against a query vector.
//
// Plain float loops with every sum taken in index order, compiled without
// contraction into fused multiply-adds, so a score is the same on every
// machine and build. The scan's vectorised kernel (vector_kernel.hpp) gives
// bit for bit the same dot products.
#pragma once

#include <cstdint>
#include <span>

namespace ormelk::search {

// A query vector with its norm taken once for all the rows it is scored
// against. Views `values`, which must outlive it.
struct QueryVector {
  explicit QueryVector(std::span<const float> values) noexcept;

  std::span<const float> values;
  float norm = 0.0F;  // sqrt of the sum of squares, in index order
};

// The cosine of the query and the floats of `blob` (each whole group of
// four bytes one little-endian float; one to three trailing bytes are
// ignored). 0 when the query is empty, the counts differ, or either norm is
// below 1e-9.
float cosine_similarity(const QueryVector& query, std::span<const std::uint8_t> blob) noexcept;
// The same for stored floats already decoded.
float cosine_of_values(const QueryVector& query, std::span<const float> stored) noexcept;

// The float at `bytes` (little-endian).
float stored_float(const std::uint8_t* bytes) noexcept;

// sqrt of the sum of squares of `values`, in index order: the norm
// cosine_similarity takes of a stored vector.
float vector_norm(std::span<const float> values) noexcept;

// The cosine from a dot product and the two norms, as cosine_similarity
// finishes it (0 when either norm is below 1e-9). The caller has checked
// that the query is not empty and the counts agree.
float cosine_from_dot(float dot, float query_norm, float norm) noexcept;

struct ScoredId {
  float score = 0.0F;
  std::int64_t id = 0;
};

}  // namespace ormelk::search
