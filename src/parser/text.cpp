#include "parser/text.hpp"

#include <unicode/uchar.h>

#include "base/text.hpp"

namespace ormelk::parser {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t size;
};

// The character at text[i]; an invalid byte decodes as U+FFFD of size 1.
Decoded decode(std::string_view text, std::size_t i) {
  const base::Utf8Sequence sequence = base::utf8_sequence_at(text, i);
  if (sequence.length == 0) return {0xFFFD, 1};
  return {sequence.code_point, sequence.length};
}

constexpr std::size_t kPreviewLimit = 200;
// The most of one line copied at a time while a preview is made.
constexpr std::size_t kPreviewPart = 64u << 10;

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
    std::string_view raw =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (start > 0) collapser.separate();
    // A long line is fed a bounded part at a time (cut on a character
    // boundary), so that it is never copied whole; its line number is looked
    // for in its first part.
    bool first_part = true;
    while (!raw.empty() && !collapser.full()) {
      std::string_view part = base::cut_bytes(raw, kPreviewPart);
      if (part.empty()) part = raw.substr(0, 1);
      piece.clear();
      for (char c : part) {
        if (c != '\x1B') piece.push_back(c);
      }
      collapser.feed(first_part ? strip_line_numbers(piece) : std::string_view(piece));
      first_part = false;
      raw.remove_prefix(part.size());
    }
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

}  // namespace ormelk::parser
