#pragma once

// The transcript-parser interface: a parser is made by name and turns the
// lines of one transcript into a ParsedSession. Parsers hold no state between
// calls, so one object may parse any number of transcripts, from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "model/records.hpp"

namespace ormelk::parser {

// The records a parse gives are the ones storage takes (model/records.hpp).
using model::ParsedMessage;
using model::ParsedSession;

// One line of a transcript without its line end, and the byte position of its
// first byte within the text that was split (see line_splitter.hpp).
struct TranscriptLine {
  std::string_view text;
  std::uint64_t offset = 0;
};

class SessionParser {
 public:
  virtual ~SessionParser() = default;

  // Turns the lines, in file order, into messages. Never fails: a line that
  // can't be read yields no message but still counts for line_index. Each
  // message carries its line's index, offset and length (line end excluded).
  virtual ParsedSession parse(std::span<const TranscriptLine> lines) const = 0;

  // The parser's canonical name, whichever accepted name made it.
  virtual std::string_view name() const = 0;
};

// A new parser for "claude_code" or "claude-code" (exact, case included);
// nullptr for any other name.
std::unique_ptr<SessionParser> create_parser(std::string_view name);

// True when `path` names a session transcript: extension exactly "jsonl" and
// a file name that neither begins with "agent-" nor contains "-agent-" (those
// are sub-agent transcripts).
bool is_session_file(const std::filesystem::path& path);

}  // namespace ormelk::parser
