#pragma once

// Text helpers of the transcript parser: previews, byte cuts on character
// boundaries, Unicode white space, UTF-8 checks. Inputs are UTF-8; a stray
// invalid byte is treated as one character of its own, never read past.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace ormelk::parser {

// `text` unchanged when it has at most `limit` bytes; otherwise its longest
// prefix of at most `limit` bytes that ends on a character boundary, then
// "...".
std::string truncate_bytes_with_ellipsis(std::string_view text, std::size_t limit);

// The short form of a message for lists: escape characters removed, line
// numbers of numbered tool output stripped from every line, white space runs
// collapsed to one space and trimmed, cut to 200 bytes.
std::string make_content_preview(std::string_view text);

// `line` without a leading "white space, decimal digits, U+2192" prefix;
// unchanged when it has none.
std::string_view strip_line_numbers(std::string_view line);

// `text` without Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

// The first `count` code points of `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// Byte position of the first byte that is not part of well-formed UTF-8, or
// nothing when the whole text is valid.
using base::first_invalid_utf8;

}  // namespace ormelk::parser
