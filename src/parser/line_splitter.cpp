/*
 * Cuts transcript text into line views with byte offsets, reports lines of ill-formed UTF-8, and
 * works out how far a parse got, using the sizes recorded while splitting.
 */
#include "parser/line_splitter.hpp"

#include "base/text.hpp"

namespace ormelk::parser {

TranscriptLines split_transcript_lines(std::string_view text) {
  TranscriptLines out;
  out.total_size = text.size();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.lines.push_back({text.substr(start), start});
      break;
    }
    std::size_t end = lf;
    // The end > start test keeps an empty line from looking at the byte before it, which belongs
    // to the previous line or lies before the text.
    if (end > start && text[end - 1] == '\r') --end;
    out.lines.push_back({text.substr(start, end - start), start});
    start = lf + 1;
    // For "a\r\nbc" this stays 3 while total_size is 5, which marks "bc" as unterminated.
    out.terminated_size = start;
  }
  return out;
}

void for_each_invalid_line(const TranscriptLines& split, std::string_view text,
                           const std::function<void(std::uint64_t offset)>& bad) {
  if (base::is_valid_utf8(text)) return;
  for (const TranscriptLine& line : split.lines) {
    if (!base::is_valid_utf8(line.text)) bad(line.offset);
  }
}

std::uint64_t consumed_size(const TranscriptLines& split, const ParsedSession& parsed) {
  if (!split.has_unterminated_tail()) return split.total_size;
  const std::uint64_t tail_index = split.lines.size() - 1;
  if (!parsed.messages.empty() && parsed.messages.back().line_index == tail_index) {
    return split.total_size;
  }
  return split.terminated_size;
}

}  // namespace ormelk::parser
