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

// The well-formed sequence that starts at text[pos] (pos < text.size()): its
// code point and length (1 to 4); length 0 and U+FFFD when an ill-formed
// subpart starts there. The one UTF-8 decoder of the service.
struct Utf8Sequence {
  char32_t code_point = 0xFFFD;
  std::size_t length = 0;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

// The byte position of the first ill-formed sequence of `bytes`, or nullopt
// when it is well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The first ill-formed sequence of `bytes`: where it starts, the length of
// its maximal ill-formed subpart, and whether the text ends inside it (a
// sequence cut short) rather than with a wrong byte.
struct Utf8Fault {
  std::size_t position = 0;
  std::size_t length = 0;
  bool cut_short = false;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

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
