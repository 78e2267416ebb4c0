#include "parser/text.hpp"

#include <unicode/uchar.h>

namespace ormelk::parser {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t size;
};

// Length of the well-formed sequence at text[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

// The character at text[i]; an invalid byte decodes as U+FFFD of size 1.
Decoded decode(std::string_view text, std::size_t i) {
  const std::size_t len = utf8_sequence_length(text, i);
  const auto b0 = static_cast<unsigned char>(text[i]);
  switch (len) {
    case 1:
      return {b0, 1};
    case 2:
      return {char32_t(b0 & 0x1F) << 6 | (text[i + 1] & 0x3F), 2};
    case 3:
      return {char32_t(b0 & 0x0F) << 12 | char32_t(text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F),
              3};
    case 4:
      return {char32_t(b0 & 0x07) << 18 | char32_t(text[i + 1] & 0x3F) << 12 |
                  char32_t(text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F),
              4};
    default:
      return {0xFFFD, 1};
  }
}

constexpr std::size_t kPreviewLimit = 200;

// Collects words separated by single spaces; stops being interested once the
// text is known to exceed the preview limit.
class Collapser {
 public:
  void feed(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size() && !full()) {
      const Decoded d = decode(piece, i);
      if (is_white_space(d.cp)) {
        pending_space_ = true;
      } else {
        if (pending_space_ && !out_.empty()) out_.push_back(' ');
        pending_space_ = false;
        out_.append(piece.substr(i, d.size));
      }
      i += d.size;
    }
  }
  void separate() { pending_space_ = true; }
  bool full() const { return out_.size() > kPreviewLimit; }
  std::string& text() { return out_; }

 private:
  std::string out_;
  bool pending_space_ = false;
};

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string truncate_bytes_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decode(text, end).size;
    if (next > limit) break;
    end = next;
  }
  std::string out(text.substr(0, end));
  out += "...";
  return out;
}

std::string_view strip_line_numbers(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const Decoded d = decode(line, i);
    if (!is_white_space(d.cp)) break;
    i += d.size;
  }
  std::size_t digits = 0;
  while (i < line.size()) {
    const Decoded d = decode(line, i);
    if (!u_isdigit(static_cast<UChar32>(d.cp))) break;
    i += d.size;
    ++digits;
  }
  constexpr std::string_view kArrow = "\xE2\x86\x92";  // U+2192
  if (digits == 0 || line.substr(i, kArrow.size()) != kArrow) return line;
  return line.substr(i + kArrow.size());
}

std::string make_content_preview(std::string_view text) {
  // Escape characters go before line numbers are looked for.
  Collapser collapser;
  std::string piece;
  std::size_t start = 0;
  while (!collapser.full()) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view raw =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    piece.clear();
    for (char c : raw) {
      if (c != '\x1B') piece.push_back(c);
    }
    if (start > 0) collapser.separate();
    collapser.feed(strip_line_numbers(piece));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return truncate_bytes_with_ellipsis(collapser.text(), kPreviewLimit);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    i += d.size;
    if (!is_white_space(d.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode(text, i).size;
  return text.substr(0, i);
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace ormelk::parser
