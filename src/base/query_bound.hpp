// The bound on what one search query may cost before it reaches the
// database: a number of words and a number of bytes. A longer query is cut
// to the bound, not refused: a pasted paragraph still searches for its
// beginning.
#pragma once

#include <cstddef>
#include <string_view>

namespace ormelk::base {

// Words a search query keeps: about a long paragraph.
inline constexpr std::size_t kMaxQueryWords = 64;
// Bytes a search query keeps.
inline constexpr std::size_t kMaxQueryBytes = 2048;

// Whether `c` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// `query` cut to its first kMaxQueryWords words (runs of characters that
// are not Unicode White_Space; bytes that are not UTF-8 count as word
// characters) and to at most kMaxQueryBytes bytes. A word the byte bound
// would split is left out whole, unless it is the first word, which is cut
// on a character boundary. White space after the last kept word is
// dropped. A query within the bound comes back unchanged. Views `query`.
std::string_view bound_query(std::string_view query);

}  // namespace ormelk::base
