/*
 * Converts text between UTF-8 and code points, and classifies, decomposes and lower-cases those
 * code points, mostly through ICU's Unicode data. decode() yields the form the other functions
 * work on, and encode() leads back to UTF-8. The functions share no mutable state. None reports an
 * error to its caller: ill-formed input becomes U+FFFD, and where ICU reports a failure that is
 * checked, the input is kept.
 */
#include "embeddings/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace ormelk::embeddings::unicode {

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // Every code point takes at least one byte, so the byte count is an upper bound and the string
  // never regrows.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past one character or ill-formed sequence, by at least one byte, so the loop ends.
    // For the bytes 61 E2 82 AC, i goes 0, 1, 4.
    U8_NEXT_OR_FFFD(s, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buffer, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  // Surrogates and values above 0x10FFFF have no UTF-8 form and are written as U+FFFD, whose three
  // bytes fit the buffer.
  if (error) {
    n = 0;
    U8_APPEND_UNSAFE(buffer, n, 0xFFFD);
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_control(char32_t c) {
  // These three are in category Cc and would otherwise count as control characters.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) {
  // The ASCII ranges are listed because u_ispunct covers only the P categories and would miss
  // symbols such as '$', '+' and '^'.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return true;
  }
  return u_ispunct(static_cast<UChar32>(c));
}

bool is_nonspacing_mark(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // The mask covers all number categories, so '²' counts as well as '2'.
  return c == '_' || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::u32string nfd(std::u32string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::u32string(text);
  // ICU normalises UTF-16, hence the conversion here and back again below.
  icu::UnicodeString source = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(text.data()), static_cast<std::int32_t>(text.size()));
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::u32string(text);
  // ICU calls do nothing when handed a failed status, so it is reset before each new step.
  status = U_ZERO_ERROR;
  icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::u32string(text);
  // Decomposition can lengthen the text: "é" as U+00E9 becomes two code points. The buffer has no
  // room for a terminator, which ICU reports only as a warning.
  std::u32string out(static_cast<std::size_t>(result.countChar32()), U'\0');
  status = U_ZERO_ERROR;
  result.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<std::int32_t>(out.size()),
                 status);
  return out;
}

std::u32string lowercase(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    // A code point above U+FFFF takes two UTF-16 units, the most there can be.
    UChar source[2];
    std::int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = u_strToLower(lowered, 8, source, length, "", &status);
    // n is the length needed, even beyond the buffer. "İ" gives n = 2 and adds two code points, so
    // the result can be longer than the input.
    if (U_FAILURE(status) || n > 8) {
      out.push_back(c);
      continue;
    }
    for (std::int32_t i = 0; i < n;) {
      UChar32 lc;
      U16_NEXT(lowered, i, n, lc);
      out.push_back(static_cast<char32_t>(lc));
    }
  }
  return out;
}

}  // namespace ormelk::embeddings::unicode
