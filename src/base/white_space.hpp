// Unicode white space (the White_Space property) in UTF-8 text.
#pragma once

#include <string_view>

namespace ormelk::base {

// True for the code points of the White_Space property: U+0009-U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_unicode_white_space(char32_t code_point) noexcept;

// `text` without the white space at both ends; ill-formed bytes are kept as
// they are. Views `text`.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace ormelk::base
