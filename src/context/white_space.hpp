// Trimming Unicode white space off the ends of a client's text.
#pragma once

#include <string_view>

namespace ormelk::context {

// `text` without the White_Space characters at both ends; ill-formed bytes
// count as text. Views `text`.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace ormelk::context
