// Pre-tokenisers: cut a normalised text into the words that the WordPiece
// model then splits further. Configured by the "pre_tokenizer" object of
// "tokenizer.json"; each is immutable and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/regex.hpp"

namespace ormelk::embeddings {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Appends the words of `text` (UTF-8) to `words`; no word is empty.
  virtual void split(std::u32string_view text, std::vector<std::string>& words) const = 0;
};

// White space separates words and is dropped; every punctuation character is
// a word of its own.
class BertPreTokenizer final : public PreTokenizer {
 public:
  void split(std::u32string_view text, std::vector<std::string>& words) const override;
};

// Cuts at the matches of a literal text or a regular expression.
class SplitPreTokenizer final : public PreTokenizer {
 public:
  // What becomes of a match: dropped, a word of its own, joined to the word
  // before or after it, or joined with the matches next to it.
  enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

  // `pattern` is a regular expression when `is_regex`, else a literal text.
  // With `invert` the parts between matches take the role of the matches.
  // Throws std::runtime_error when the expression does not compile.
  SplitPreTokenizer(std::string pattern, bool is_regex, Behavior behavior, bool invert);
  void split(std::u32string_view text, std::vector<std::string>& words) const override;

 private:
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text) const;

  std::string literal_;
  std::unique_ptr<SplitRegex> regex_;
  Behavior behavior_;
  bool invert_;
};

}  // namespace ormelk::embeddings
