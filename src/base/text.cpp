/*
 * Checks, repairs and cuts UTF-8 text by walking it one character at a time. `sequence_at` judges
 * each step: validation stops at its first 0, while the lossy conversion and the cutting functions
 * step over the ill-formed bytes it measured. That measure is at least 1, so their loops move
 * forward. The cutting functions return views into their input, which must outlive the result.
 */
#include "base/text.hpp"

namespace ormelk::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `pos`, or 0 when it is
// ill-formed; then `*bad` holds the length of the maximal ill-formed subpart
// (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t pos, std::size_t* bad) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Bounds for the second byte only. The narrowed cases shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= s.size()) {
      *bad = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    // The offending byte is not counted, so it is read again as a start: E2 82 41 gives a bad
    // subpart of 2, then "A".
    if (!ok) {
      *bad = i;
      return 0;
    }
  }
  return len;
}

// Length of the next character for counting purposes: a well-formed
// sequence or one maximal ill-formed subpart.
std::size_t step_at(std::string_view s, std::size_t pos) {
  std::size_t bad = 0;
  const std::size_t len = sequence_at(s, pos, &bad);
  return len != 0 ? len : bad;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const std::size_t len = sequence_at(bytes, pos, &bad);
    if (len == 0) return pos;
    pos += len;
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate, since one bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, pos, &bad);
    if (len != 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      out.append(kReplacement);
      pos += bad;
    }
  }
  return out;
}

std::string_view cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Find the start of the character that holds the first byte left out.
  std::size_t start = max;
  // A character has at most three continuation bytes, so stepping back further cannot find its
  // start.
  while (start > 0 && max - start < 3 && is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  // Still no lead byte: these are stray bytes, with no character to keep whole.
  if (is_continuation(static_cast<unsigned char>(text[start]))) return text.substr(0, max);
  const std::size_t len = step_at(text, start);
  // Cutting "abc€" to 4 bytes finds the start at 3; 3 + 3 exceeds 4, so "abc" remains.
  return text.substr(0, start + len > max ? start : max);
}

std::string_view cut_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // An ill-formed subpart counts as one character, just as `to_utf8_lossy` would show it.
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) pos += step_at(text, pos);
  return text.substr(0, pos);
}

std::string path_to_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace ormelk::base
