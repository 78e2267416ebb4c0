#include "context/white_space.hpp"

#include "base/text.hpp"
#include "search/match_text.hpp"

namespace ormelk::context {

std::string_view trim_white_space(std::string_view text) noexcept {
  // One forward walk: where the first non-space character starts and where
  // the last one ends.
  std::size_t start = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    base::Utf8Sequence seq = base::utf8_sequence_at(text, pos);
    const std::size_t n = seq.length == 0 ? 1 : seq.length;
    if (seq.length == 0 || !search::is_unicode_white_space(seq.code_point)) {
      if (start == text.size()) start = pos;
      end = pos + n;
    }
    pos += n;
  }
  if (start == text.size()) return text.substr(text.size());
  return text.substr(start, end - start);
}

}  // namespace ormelk::context
