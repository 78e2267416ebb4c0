/*
 * Turns transcript text into a session and a consumed size, or throws before anything is parsed.
 */
#include "parser/transcript_text.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "parser/line_splitter.hpp"
#include "parser/text.hpp"

namespace ormelk::parser {

TranscriptParse parse_transcript_text(const SessionParser& parser, std::string_view text) {
  const TranscriptLines split = split_transcript_lines(text);
  // The checked part begins at the text's first byte, so the reported position holds for the whole
  // text.
  if (const auto bad = first_invalid_utf8(text.substr(0, split.terminated_size))) {
    throw base::ServiceError::io_text(fmt::format("invalid UTF-8 at byte {}", *bad));
  }
  TranscriptParse out;
  out.session = parser.parse(split.lines);
  out.consumed_size = consumed_size(split, out.session);
  return out;
}

}  // namespace ormelk::parser
