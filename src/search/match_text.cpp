/*
 * Turns a client's query into full-text syntax in one pass over its UTF-8 sequences, so that "foo
 * ba" becomes "foo* ba*".
 */
#include "search/match_text.hpp"

#include "base/query_bound.hpp"
#include "base/text.hpp"

namespace ormelk::search {

bool is_unicode_white_space(char32_t c) noexcept { return base::is_unicode_white_space(c); }

std::string fts_match_text(std::string_view query) {
  std::string out;
  out.reserve(query.size() + query.size() / 2 + 1);
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const base::Utf8Sequence seq = base::utf8_sequence_at(query, pos);
    // An invalid byte has sequence length 0; stepping over it as one byte keeps the loop moving
    // and the byte in its word.
    const std::size_t length = seq.length == 0 ? 1 : seq.length;
    const bool blank = seq.length != 0 && is_unicode_white_space(seq.code_point);
    if (blank) {
      if (in_word) out += '*';
      in_word = false;
    } else {
      if (!in_word && !out.empty()) out += ' ';
      out.append(query.substr(pos, length));
      in_word = true;
    }
    pos += length;
  }
  if (in_word) out += '*';
  return out;
}

}  // namespace ormelk::search
