// The dot products of the vector scan: one query against many stored
// vectors, each product and each sum rounded to float and every sum taken in
// index order, so a lane's result is bit for bit the plain scalar loop's.
// Speed comes from scoring kVectorLanes vectors side by side (one per
// vector lane), not from splitting one sum.
#pragma once

#include <cstddef>

namespace ormelk::search {

// Vectors per block. A block of `dims`-float vectors stores value d of its
// vector j at [d * kVectorLanes + j].
inline constexpr std::size_t kVectorLanes = 8;

// out[b * kVectorLanes + j] = the dot product of `query` (dims values) and
// vector j of block b, for every block of the `block_count` blocks laid out
// one after another at `blocks`.
void dot_blocks(const float* query, std::size_t dims, const float* blocks, std::size_t block_count,
                float* out);

}  // namespace ormelk::search
