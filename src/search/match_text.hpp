// The full-text match text of a client's query: every word a prefix term.
#pragma once

#include <string>
#include <string_view>

namespace ormelk::search {

// Splits `query` into words at runs of Unicode White_Space characters, adds
// one "*" to each word and joins them with one space. Nothing inside a word
// is quoted or escaped: quotes, parentheses, column filters and the
// operators keep their full-text meaning (an expression the engine rejects
// gives an empty result, not an error). Bytes that are not UTF-8 count as
// word characters. A query without words gives the empty text.
std::string fts_match_text(std::string_view query);

// Whether `c` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

}  // namespace ormelk::search
