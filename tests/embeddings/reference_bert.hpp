// A naive BERT forward pass and mean pooling in double precision, written
// from the model's definition and independent of the service's encoder, to
// check the encoder against.
#pragma once

#include <cstdint>
#include <vector>

#include "support/tiny_bert.hpp"

namespace ormelk::testing {

// The L2-normalised mean of the last hidden states under `mask`.
std::vector<double> reference_embedding(const TinyBert& bert, const std::vector<std::uint32_t>& ids,
                                        const std::vector<std::uint32_t>& type_ids,
                                        const std::vector<std::uint32_t>& mask);

}  // namespace ormelk::testing
