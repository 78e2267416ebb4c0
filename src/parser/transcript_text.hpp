#pragma once

// Parsing the bytes of a transcript, or of the part appended to it, in one
// call: split into lines, check UTF-8, parse, and say how much was consumed.

#include <cstdint>
#include <string_view>

#include "model/records.hpp"
#include "parser/session_parser.hpp"

namespace ormelk::parser {

struct TranscriptParse {
  // Byte offsets of the messages are positions within the parsed text; a
  // caller that parsed a tail of the file adds the tail's start.
  ParsedSession session;
  // Bytes of the text the parse accounts for (see consumed_size in
  // line_splitter.hpp): what the caller stores as the size parsed so far.
  std::uint64_t consumed_size = 0;
};

// Parses `text` with `parser`. Throws ServiceError (kind Io, "invalid UTF-8
// at byte N") when the text is not valid UTF-8 through its last line feed;
// an unterminated last line is not checked, since it may end inside a
// character that is still being written, and is consumed only when it
// yields a message.
TranscriptParse parse_transcript_text(const SessionParser& parser, std::string_view text);

}  // namespace ormelk::parser
