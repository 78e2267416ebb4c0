// UTF-8 helpers: validation, lossy decoding, the two text cuts, and paths as
// text. Invalid input never makes these fail; ill-formed sequences are
// replaced by U+FFFD the way a standard lossy decoder does (one replacement
// per maximal ill-formed subpart).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ormelk::base {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The byte position of the first ill-formed sequence of `bytes`, or nullopt
// when it is well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8 with every maximal ill-formed subpart replaced by
// U+FFFD. Valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// The longest prefix of `text` of at most `max` bytes that ends on a
// character boundary. A character that would cross the limit is left out
// whole. The result views `text`.
std::string_view cut_bytes(std::string_view text, std::size_t max);

// The first `n` characters (code points) of `text`, or all of it when it has
// fewer. Each ill-formed subpart counts as one character. Views `text`.
std::string_view cut_chars(std::string_view text, std::size_t n);

// A path's bytes as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace ormelk::base
