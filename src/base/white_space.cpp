/*
 * Recognises Unicode white space and trims it from both ends of a UTF-8 view. Text is decoded one
 * sequence at a time, so a multi-byte space is removed whole, and the result is a slice of the
 * input.
 */
#include "base/white_space.hpp"

#include "base/text.hpp"

namespace ormelk::base {

bool is_unicode_white_space(char32_t c) noexcept {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  // Leading: step forward over whole white-space characters.
  std::size_t start = 0;
  while (start < text.size()) {
    Utf8Sequence seq = utf8_sequence_at(text, start);
    if (seq.length == 0 || !is_unicode_white_space(seq.code_point)) break;
    start += seq.length;
  }
  // Trailing: walk the rest forward and remember where the last
  // non-white-space character ended.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    Utf8Sequence seq = utf8_sequence_at(text, pos);
    // A zero length still advances one byte, which keeps the loop moving and counts that byte as
    // content. For " a b " `start` is 1 and `end` finishes at 4.
    std::size_t n = seq.length == 0 ? 1 : seq.length;
    pos += n;
    if (seq.length == 0 || !is_unicode_white_space(seq.code_point)) end = pos;
  }
  return text.substr(start, end - start);
}

}  // namespace ormelk::base
