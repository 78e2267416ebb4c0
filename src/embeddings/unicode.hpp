// Code-point helpers of the tokenizer on ICU: decoding, encoding, the
// character classes the normaliser and the pre-tokenisers test, NFD and full
// lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace ormelk::embeddings::unicode {

// UTF-8 → code points; every ill-formed sequence becomes U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// White_Space property (tab, line feed, no-break space, ...).
bool is_whitespace(char32_t c);
// General category Cc, Cf, Cn, Co or Cs, except tab, line feed and carriage
// return.
bool is_control(char32_t c);
// ASCII punctuation or symbols (!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~) or general
// category P*.
bool is_punctuation(char32_t c);
// General category Mn.
bool is_nonspacing_mark(char32_t c);
// Alphabetic, general category N*, or '_'.
bool is_word_char(char32_t c);
// The ideographs of the CJK Unified Ideographs blocks and their extensions
// and the compatibility ideographs.
bool is_cjk(char32_t c);

// Canonical decomposition (NFD).
std::u32string nfd(std::u32string_view text);
// Each code point replaced by its full lower-case mapping, without context
// (so "Σ" always becomes "σ" and "İ" becomes "i̇").
std::u32string lowercase(std::u32string_view text);

}  // namespace ormelk::embeddings::unicode
