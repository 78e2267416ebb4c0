/*
 * Scores how alike two records are by the words they share. Text passes through tokenize_words,
 * which lower-cases it and walks it by code point, filling either a pending word or a pending CJK
 * run; stem_word and flush_cjk_tokens turn these into tokens. The token lists then meet in
 * jaccard_similarity, and the record measures weigh two such scores. No state outlives a call.
 */
#include "ai/similarity/word_sets.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace ormelk::ai {
namespace {

// Tested before is_word_char, which would accept most of these characters as letters too.
// Ideographs outside these ranges, such as those from U+20000 on, therefore join ordinary words
// instead of forming pairs.
bool is_cjk(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_word_char(UChar32 c) {
  // Below 0x80 only letters and digits count, so an underscore, hyphen or apostrophe ends a word:
  // "foo_bar" gives "foo" and "bar".
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Writes the shortest UTF-8 form, so U+00E9 becomes the two bytes C3 A9. The byte count matters,
// as the stemming rules measure words in bytes.
void append_utf8(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Number of bytes a suffix rule removes from a word of `n >= 4` bytes.
std::size_t suffix_length(std::string_view word) {
  // The first match wins, so "es" has to come before "s": "boxes" gives "box", not "boxe". The
  // five-byte minimum keeps "king" whole, while "running" becomes "runn". At least two bytes
  // remain in each case, as "used" to "us" shows.
  const std::size_t n = word.size();
  if (n >= 5 && word.ends_with("ing")) return 3;
  if (word.ends_with("ed")) return 2;
  if (word.ends_with("es")) return 2;
  if (word.ends_with("s")) return 1;
  if (n >= 5 && word.ends_with("ly")) return 2;
  return 0;
}

// Finishes the current word: words of one byte or none give nothing, words
// of 2 or 3 bytes stay whole, longer ones lose at most one suffix.
void stem_word(std::string& word, std::vector<std::string>& tokens) {
  if (word.size() >= 2) {
    // With no matching suffix the erase starts at the end of the word and removes nothing.
    if (word.size() >= 4) word.erase(word.size() - suffix_length(word));
    tokens.push_back(word);
  }
  word.clear();
}

// Finishes the pending CJK run: one character stays itself, a longer run
// gives its overlapping pairs in order.
void flush_cjk_tokens(std::vector<UChar32>& run, std::vector<std::string>& tokens) {
  if (run.size() == 1) {
    std::string token;
    append_utf8(token, run[0]);
    tokens.push_back(std::move(token));
  }
  // Written as i + 1 < size so that an empty run does not wrap below zero. A run of three
  // characters gives two pairs, and a run of one skips the loop.
  for (std::size_t i = 0; i + 1 < run.size(); ++i) {
    std::string token;
    append_utf8(token, run[i]);
    append_utf8(token, run[i + 1]);
    tokens.push_back(std::move(token));
  }
  run.clear();
}

}  // namespace

std::vector<std::string> tokenize_words(std::string_view text) {
  // Full default lower-casing (Final_Sigma included, no tailoring), the
  // same as to_lower_full, kept in UTF-16 for the walk.
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps tokens independent of the host's language settings; Turkish rules, for
  // one, would lower "I" differently.
  wide.toLower(icu::Locale::getRoot());
  std::vector<std::string> tokens;
  std::string word;
  std::vector<UChar32> run;
  // moveIndex32 steps over both halves of a surrogate pair, so a character beyond U+FFFF is seen
  // once.
  for (int32_t i = 0; i < wide.length(); i = wide.moveIndex32(i, 1)) {
    const UChar32 c = wide.char32At(i);
    if (is_cjk(c)) {
      // Closing the word before the run grows keeps tokens in text order and means word and run
      // are never both pending. An empty word is harmless here, since stem_word then adds nothing.
      stem_word(word, tokens);
      run.push_back(c);
    } else if (is_word_char(c)) {
      if (!run.empty()) flush_cjk_tokens(run, tokens);
      append_utf8(word, c);
    } else {
      stem_word(word, tokens);
      if (!run.empty()) flush_cjk_tokens(run, tokens);
    }
  }
  // Text that ends inside a word or a run has met no separator, so its last token is closed here.
  stem_word(word, tokens);
  if (!run.empty()) flush_cjk_tokens(run, tokens);
  return tokens;
}

double jaccard_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Without this case two empty lists would divide zero by zero below.
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  auto set_a = a;
  auto set_b = b;
  // The merge below needs both lists sorted and free of duplicates; copies are used because the
  // caller's lists must stay as they are.
  for (auto* set : {&set_a, &set_b}) {
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end()), set->end());
  }
  std::size_t common = 0;
  auto ia = set_a.begin();
  auto ib = set_b.begin();
  while (ia != set_a.end() && ib != set_b.end()) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++common;
      ++ia;
      ++ib;
    }
  }
  // Shared tokens sit in both sizes, so they are taken off once: {a, b, c} and {b, c, d} share 2
  // of 3 + 3 - 2 = 4, giving 0.5.
  const std::size_t all = set_a.size() + set_b.size() - common;
  return static_cast<double>(common) / static_cast<double>(all);
}

double memory_similarity_of_tokens(const std::vector<std::string>& title_a,
                                   const std::vector<std::string>& content_a,
                                   const std::vector<std::string>& title_b,
                                   const std::vector<std::string>& content_b) {
  const double titles = jaccard_similarity(title_a, title_b);
  const double contents = jaccard_similarity(content_a, content_b);
  // Two empty contents count as equal, so they add the full 0.4 even when the titles share
  // nothing.
  return titles * 0.6 + contents * 0.4;
}

bool text_similarity_of_tokens(const std::vector<std::string>& name_a,
                               const std::vector<std::string>& description_a,
                               const std::vector<std::string>& name_b,
                               const std::vector<std::string>& description_b, double threshold) {
  const double names = jaccard_similarity(name_a, name_b);
  const double descriptions = jaccard_similarity(description_a, description_b);
  // Equal names with unrelated descriptions reach only 0.3, while two empty descriptions already
  // give 0.7.
  return names * 0.3 + descriptions * 0.7 >= threshold;
}

double memory_similarity(std::string_view title_a, std::string_view content_a,
                         std::string_view title_b, std::string_view content_b) {
  return memory_similarity_of_tokens(tokenize_words(title_a), tokenize_words(content_a),
                                     tokenize_words(title_b), tokenize_words(content_b));
}

bool text_similarity(std::string_view name_a, std::string_view description_a,
                     std::string_view name_b, std::string_view description_b, double threshold) {
  return text_similarity_of_tokens(tokenize_words(name_a), tokenize_words(description_a),
                                   tokenize_words(name_b), tokenize_words(description_b),
                                   threshold);
}

}  // namespace ormelk::ai
