#pragma once

// The parser of Claude Code JSON Lines transcripts: one JSON record per line,
// one file per session.

#include <memory>
#include <span>
#include <string_view>

#include "model/records.hpp"
#include "parser/pattern.hpp"
#include "parser/session_parser.hpp"

namespace ormelk::parser {

class ClaudeCodeParser final : public SessionParser {
 public:
  // Compiles both patterns.
  ClaudeCodeParser();

  // Reads every line once as JSON, indexes the records by "uuid" (a later
  // record replaces an earlier one), turns each record into at most one
  // message and sums up the session: title, start, active duration, flags.
  ParsedSession parse(std::span<const TranscriptLine> lines) const override;
  // The same, one line at a time (claude_code_pieces.hpp); the parse refers
  // to this parser, which must outlive it.
  std::unique_ptr<PiecewiseParse> parse_in_pieces() const override;
  std::string_view name() const override { return "claude_code"; }

  // Matches code in a message text: fences, inline code, declaration words.
  const Pattern& code_pattern() const { return code_pattern_; }
  // Matches error words in a tool result, ignoring case.
  const Pattern& error_pattern() const { return error_pattern_; }

 private:
  Pattern code_pattern_;
  Pattern error_pattern_;
};

std::unique_ptr<ClaudeCodeParser> new_claude_code_parser();

}  // namespace ormelk::parser
