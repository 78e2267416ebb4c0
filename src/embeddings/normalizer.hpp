// BertNormalizer: the tokenizer's text normalisation, configured by the
// "normalizer" object of "tokenizer.json".
#pragma once

#include <string>
#include <string_view>

namespace ormelk::embeddings {

struct BertNormalizer {
  // Drops NUL, U+FFFD and control characters, and turns every white-space
  // character into a space.
  bool clean_text = true;
  // Puts a space before and after every CJK ideograph.
  bool handle_chinese_chars = true;
  // Decomposes (NFD) and drops non-spacing marks. Absent in the file: follows
  // `lowercase`.
  bool strip_accents = true;
  // Full lower-case mapping of every character.
  bool lowercase = true;

  // The steps above in this order: clean, CJK spacing, accents, case.
  std::u32string normalize(std::u32string_view text) const;
};

}  // namespace ormelk::embeddings
