// Added tokens of "tokenizer.json" (the special tokens among them): texts
// that are cut out of the input whole and become one id each, before the
// rest is split into words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ormelk::embeddings {

struct AddedToken {
  std::u32string content;
  std::uint32_t id = 0;
  bool single_word = false;  // only where no word character touches it
  bool lstrip = false;       // takes the white space before it
  bool rstrip = false;       // takes the white space after it
  bool normalized = false;   // matched in the normalised text, not the raw one
};

// A stretch of the input: either text still to tokenise or an added token.
struct Segment {
  std::u32string text;
  std::optional<std::uint32_t> id;
};

// Cuts every occurrence of `tokens` out of `text`, leftmost first and the
// longest token where several start at one place, and appends the pieces in
// order (text pieces are never empty). `tokens` must be sorted longest first.
void split_added_tokens(std::u32string_view text, const std::vector<AddedToken>& tokens,
                        std::vector<Segment>& out);

}  // namespace ormelk::embeddings
