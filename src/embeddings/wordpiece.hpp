// WordPiece: splits a word into the longest vocabulary pieces from the left,
// later pieces carrying the continuation prefix ("##"). A word that cannot be
// covered, or is longer than max_input_chars_per_word characters, becomes the
// unknown token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ormelk::embeddings {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocabulary = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

class WordPiece {
 public:
  // Throws std::runtime_error when `unk_token` is not in the vocabulary.
  WordPiece(Vocabulary vocab, std::string unk_token, std::string continuing_subword_prefix,
            std::size_t max_input_chars_per_word);

  // Appends the ids of `word` (UTF-8, not empty) to `ids`.
  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const;

  const Vocabulary& vocab() const { return vocab_; }

 private:
  Vocabulary vocab_;
  std::uint32_t unk_id_ = 0;
  std::string prefix_;
  std::size_t max_chars_;
};

}  // namespace ormelk::embeddings
