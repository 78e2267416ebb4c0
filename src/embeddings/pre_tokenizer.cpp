/*
 * Cuts a text into UTF-8 words in two ways. The Bert version walks the characters once, collecting
 * a word until white space or punctuation ends it. The split version encodes the text, lists the
 * match ranges in bytes, fills the gaps with non-matching pieces, swaps the roles if asked, and
 * lets merge() join or drop pieces before the words are copied out.
 */
#include "embeddings/pre_tokenizer.hpp"

#include <algorithm>

#include "embeddings/unicode.hpp"

namespace ormelk::embeddings {
namespace {

// A piece of the text: its byte range and whether it is a match.
struct Piece {
  std::size_t begin, end;
  bool match;
};

std::vector<Piece> merge(std::vector<Piece> pieces, SplitPreTokenizer::Behavior behavior) {
  using Behavior = SplitPreTokenizer::Behavior;
  std::vector<Piece> out;
  switch (behavior) {
    case Behavior::Removed:
      for (const Piece& p : pieces) {
        if (!p.match) out.push_back(p);
      }
      return out;
    case Behavior::Isolated:
      return pieces;
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const Piece& p : pieces) {
        // Only the first match of a run joins the word before it: splitting a--b at - gives a-, -
        // and b.
        if (p.match && !previous_match && !out.empty()) {
          out.back().end = p.end;
        } else {
          out.push_back(p);
        }
        previous_match = p.match;
      }
      return out;
    }
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      // Walks backwards so that the piece to join is already the last one in out; a--b gives a, -
      // and -b once the order is reversed.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->match && !previous_match && !out.empty()) {
          out.back().begin = it->begin;
        } else {
          out.push_back(*it);
        }
        previous_match = it->match;
      }
      std::reverse(out.begin(), out.end());
      return out;
    }
    case Behavior::Contiguous:
      for (const Piece& p : pieces) {
        // Neighbours of the same kind become one range, so a--b gives a, -- and b.
        if (!out.empty() && out.back().match == p.match) {
          out.back().end = p.end;
        } else {
          out.push_back(p);
        }
      }
      return out;
  }
  return pieces;
}

}  // namespace

void BertPreTokenizer::split(std::u32string_view text, std::vector<std::string>& words) const {
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is emptied before reuse.
    word.clear();
  };
  for (char32_t c : text) {
    if (unicode::is_whitespace(c)) {
      flush();
    } else if (unicode::is_punctuation(c)) {
      flush();
      unicode::append_utf8(word, c);
      flush();
    } else {
      unicode::append_utf8(word, c);
    }
  }
  flush();
}

SplitPreTokenizer::SplitPreTokenizer(std::string pattern, bool is_regex, Behavior behavior,
                                     bool invert)
    : behavior_(behavior), invert_(invert) {
  if (is_regex) {
    regex_ = std::make_unique<SplitRegex>(pattern);
  } else {
    literal_ = std::move(pattern);
  }
}

std::vector<std::pair<std::size_t, std::size_t>> SplitPreTokenizer::find(
    std::string_view text) const {
  if (regex_) return regex_->matches(text);
  std::vector<std::pair<std::size_t, std::size_t>> found;
  // An empty literal would match without moving forward, and the loop below would never end.
  if (literal_.empty()) return found;
  for (std::size_t at = text.find(literal_); at != std::string_view::npos;
       at = text.find(literal_, at + literal_.size())) {
    found.emplace_back(at, at + literal_.size());
  }
  return found;
}

void SplitPreTokenizer::split(std::u32string_view text, std::vector<std::string>& words) const {
  const std::string utf8 = unicode::encode(text);
  std::vector<Piece> pieces;
  std::size_t previous = 0;
  for (auto [begin, end] : find(utf8)) {
    if (begin > previous) pieces.push_back({previous, begin, false});
    pieces.push_back({begin, end, true});
    previous = end;
  }
  if (previous < utf8.size()) pieces.push_back({previous, utf8.size(), false});
  if (invert_) {
    for (Piece& p : pieces) p.match = !p.match;
  }
  for (const Piece& p : merge(std::move(pieces), behavior_)) {
    // Empty matches of a regular expression take part in merging but yield no word of their own.
    if (p.end > p.begin) words.push_back(utf8.substr(p.begin, p.end - p.begin));
  }
}

}  // namespace ormelk::embeddings
