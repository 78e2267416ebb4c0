#pragma once

// Splitting transcript text into lines, and the rule for how much of the
// text a parse accounts for.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "parser/session_parser.hpp"

namespace ormelk::parser {

// The lines of a text. The views point into the text that was split, which
// must outlive them.
struct TranscriptLines {
  std::vector<TranscriptLine> lines;
  // Bytes through the last line feed (0 when the text has none).
  std::uint64_t terminated_size = 0;
  // Bytes of the whole text.
  std::uint64_t total_size = 0;

  // The last line has no line feed after it (a record possibly still being
  // written).
  bool has_unterminated_tail() const { return total_size > terminated_size; }
};

// Every line feed ends a line and is dropped together with one carriage
// return directly before it; a final piece without a line feed is a line too,
// with nothing removed; a line feed at the very end adds no empty line.
// Offsets are byte positions within `text`.
TranscriptLines split_transcript_lines(std::string_view text);

// Calls `bad` with the offset (within the split text) of every line that is
// not valid UTF-8, in line order. One pass over valid text.
void for_each_invalid_line(const TranscriptLines& split, std::string_view text,
                           const std::function<void(std::uint64_t offset)>& bad);

// The bytes of the split text that `parsed` accounts for: everything through
// the last line feed, plus an unterminated last line only when it produced a
// message. A caller stores this as the parsed size, so an unfinished record
// is read again once the writer completes it.
std::uint64_t consumed_size(const TranscriptLines& split, const ParsedSession& parsed);

}  // namespace ormelk::parser
