/*
 * Scans the text once from the left, asking at each position for a token that starts there, and
 * emits the text passed over before each match as its own piece.
 */
#include "embeddings/added_tokens.hpp"

#include "embeddings/unicode.hpp"

namespace ormelk::embeddings {
namespace {

bool stands_alone(std::u32string_view text, std::size_t begin, std::size_t end) {
  return (begin == 0 || !unicode::is_word_char(text[begin - 1])) &&
         (end == text.size() || !unicode::is_word_char(text[end]));
}

const AddedToken* match_at(std::u32string_view text, std::size_t at,
                           const std::vector<AddedToken>& tokens) {
  // The first fit wins, so the longest-first order of the list decides between tokens that start
  // at the same place.
  for (const AddedToken& token : tokens) {
    const std::size_t n = token.content.size();
    if (n == 0 || at + n > text.size() || text.compare(at, n, token.content) != 0) continue;
    if (token.single_word && !stands_alone(text, at, at + n)) continue;
    return &token;
  }
  return nullptr;
}

}  // namespace

void split_added_tokens(std::u32string_view text, const std::vector<AddedToken>& tokens,
                        std::vector<Segment>& out) {
  std::size_t pending = 0;  // start of the text not yet emitted
  std::size_t at = 0;
  while (at < text.size()) {
    const AddedToken* token = tokens.empty() ? nullptr : match_at(text, at, tokens);
    if (token == nullptr) {
      ++at;
      continue;
    }
    std::size_t begin = at, end = at + token->content.size();
    // Stopping at pending keeps white space already taken by the previous token from being cut
    // twice. With both strips set, the token [m] in "a [m] b" gets begin 1 and end 6, so the
    // pieces are "a", the id and "b".
    if (token->lstrip) {
      while (begin > pending && unicode::is_whitespace(text[begin - 1])) --begin;
    }
    if (token->rstrip) {
      while (end < text.size() && unicode::is_whitespace(text[end])) ++end;
    }
    if (begin > pending) out.push_back({std::u32string(text.substr(pending, begin - pending)), {}});
    out.push_back({{}, token->id});
    pending = at = end;
  }
  if (pending < text.size()) out.push_back({std::u32string(text.substr(pending)), {}});
}

}  // namespace ormelk::embeddings
