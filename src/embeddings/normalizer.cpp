/*
 * Filters and spaces the text in one pass over its characters, then applies accent removal and
 * lower-casing to the whole result, each step under its own flag.
 */
#include "embeddings/normalizer.hpp"

#include "embeddings/unicode.hpp"

namespace ormelk::embeddings {

std::u32string BertNormalizer::normalize(std::u32string_view text) const {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (clean_text) {
      if (c == 0 || c == 0xFFFD || unicode::is_control(c)) continue;
      if (unicode::is_whitespace(c)) c = U' ';
    }
    if (handle_chinese_chars && unicode::is_cjk(c)) {
      out.push_back(U' ');
      out.push_back(c);
      out.push_back(U' ');
      continue;
    }
    out.push_back(c);
  }
  if (strip_accents) {
    std::u32string decomposed = unicode::nfd(out);
    out.clear();
    for (char32_t c : decomposed) {
      // After NFD, é is e followed by U+0301; dropping the mark leaves e.
      if (!unicode::is_nonspacing_mark(c)) out.push_back(c);
    }
  }
  if (lowercase) out = unicode::lowercase(out);
  return out;
}

}  // namespace ormelk::embeddings
