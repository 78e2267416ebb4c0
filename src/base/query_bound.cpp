/*
 * Cuts a query in one forward pass, decoding a character at a time and returning a view of the
 * input as soon as either limit is crossed.
 */
#include "base/query_bound.hpp"

#include "base/text.hpp"

namespace ormelk::base {

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view bound_query(std::string_view query) {
  std::size_t words = 0;
  std::size_t kept = 0;      // just after the last whole word
  std::size_t word_end = 0;  // just after the current word's last character so far
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const Utf8Sequence seq = utf8_sequence_at(query, pos);
    // A byte that does not decode still advances by one, so the loop ends.
    const std::size_t length = seq.length == 0 ? 1 : seq.length;
    const bool blank = seq.length != 0 && is_unicode_white_space(seq.code_point);
    if (pos + length > kMaxQueryBytes) {
      if (in_word && words == 1) return cut_bytes(query, kMaxQueryBytes);
      return query.substr(0, kept);
    }
    if (blank) {
      if (in_word) kept = word_end;
      in_word = false;
    } else {
      if (!in_word) {
        // Reached at the first character of word 65; the blank before it has already moved `kept`
        // to the end of word 64.
        if (words == kMaxQueryWords) return query.substr(0, kept);
        ++words;
      }
      in_word = true;
      word_end = pos + length;
    }
    pos += length;
  }
  return query;
}

}  // namespace ormelk::base
