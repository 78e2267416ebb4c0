// Cosine scoring of stored embedding BLOBs against a query vector.
//
// Plain float loops with every sum taken in index order, compiled without
// contraction into fused multiply-adds, so a score is the same on every
// machine and build.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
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

struct ScoredId {
  float score = 0.0F;
  std::int64_t id = 0;
};

// Scores the current row of the vector statement (column 0 the memory id as
// INTEGER, column 1 the embedding as BLOB). None for a row whose id or
// embedding has another storage class.
std::optional<ScoredId> score_embedding_row(const SQLite::Statement& row, const QueryVector& query);

}  // namespace ormelk::search
