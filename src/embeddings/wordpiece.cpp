/*
 * Matches a word greedily against the vocabulary, working on UTF-8 bytes but cutting only between
 * characters.
 */
#include "embeddings/wordpiece.hpp"

#include <stdexcept>

namespace ormelk::embeddings {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that start a character, so "é" counts once.
  for (char c : text) n += is_continuation_byte(c) ? 0 : 1;
  return n;
}

}  // namespace

WordPiece::WordPiece(Vocabulary vocab, std::string unk_token, std::string continuing_subword_prefix,
                     std::size_t max_input_chars_per_word)
    : vocab_(std::move(vocab)),
      prefix_(std::move(continuing_subword_prefix)),
      max_chars_(max_input_chars_per_word) {
  // Looked up once here, so tokenize() always has an id to fall back on.
  auto it = vocab_.find(unk_token);
  if (it == vocab_.end()) {
    throw std::runtime_error("WordPiece error: Missing " + unk_token +
                             " token from the vocabulary");
  }
  unk_id_ = it->second;
}

void WordPiece::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  if (char_count(word) > max_chars_) {
    ids.push_back(unk_id_);
    return;
  }
  // `ids` may already hold earlier words; a failure removes only what this word added.
  const std::size_t mark = ids.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    // With "un" and "##able" in the vocabulary, "unable" shrinks to "un", then the rest matches as
    // "##able".
    while (end > start) {
      candidate.assign(start > 0 ? prefix_ : std::string());
      candidate.append(word.substr(start, end - start));
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        ids.push_back(it->second);
        found = true;
        break;
      }
      // Steps back over continuation bytes so that no candidate ends inside a character.
      do {
        --end;
      } while (end > start && is_continuation_byte(word[end]));
    }
    if (!found) {
      // One unmatched stretch makes the whole word unknown, so its earlier pieces are withdrawn.
      ids.resize(mark);
      ids.push_back(unk_id_);
      return;
    }
    start = end;
  }
}

}  // namespace ormelk::embeddings
