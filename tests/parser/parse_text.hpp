// The session the Claude Code parser makes of a transcript text (shared by
// the parser tests).
#pragma once

#include <string>

#include "parser/claude_code_parser.hpp"
#include "parser/line_splitter.hpp"

namespace ormelk::parser::test {

inline ParsedSession parse_text(const std::string& text) {
  return ClaudeCodeParser().parse(split_transcript_lines(text).lines);
}

}  // namespace ormelk::parser::test
