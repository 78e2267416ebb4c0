// Unicode lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace ormelk::base {

// `text` with the Unicode default full lower-case mapping: one-to-many
// special-casing entries apply, capital sigma becomes final sigma where the
// Final_Sigma context holds, and no language tailoring applies. Ill-formed
// UTF-8 is read with U+FFFD in its place.
std::string to_lower_full(std::string_view text);

}  // namespace ormelk::base
