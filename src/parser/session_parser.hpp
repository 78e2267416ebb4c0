#pragma once

// The transcript-parser interface: a parser is made by name and turns the
// lines of one transcript into a ParsedSession. Parsers hold no state between
// calls, so one object may parse any number of transcripts, from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "parser/long_line.hpp"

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

// One transcript parsed piece by piece, in file order: the same messages and
// session fields as SessionParser::parse over all of its lines, while only a
// small state outlives each piece.
class PiecewiseParse {
 public:
  virtual ~PiecewiseParse() = default;

  // The messages of the next lines. Offsets in `lines` are relative to
  // `base`, the position of the piece in the transcript; the messages' byte
  // offsets are positions in the transcript and their line indexes count
  // every line of every piece so far.
  virtual std::vector<ParsedMessage> parse_lines(std::span<const TranscriptLine> lines,
                                                 std::uint64_t base) = 0;

  // The message of the next line, given with its long string values taken
  // out (parser/long_line.hpp): the same as parse_lines over the line itself.
  // `byte_length` is the line's length and `offset` its transcript position.
  virtual std::vector<ParsedMessage> parse_taken_line(TakenLine line, std::uint64_t byte_length,
                                                      std::uint64_t offset) = 0;

  // The session fields of all lines so far (messages left empty).
  virtual ParsedSession totals() const = 0;

  // True when a message given so far may differ from what parse() gives,
  // because a record read later changed what an earlier line refers to.
  // Then every line must be handed over again, after restart().
  virtual bool needs_second_pass() const = 0;

  // Starts again at the first line, keeping what the lines read so far say
  // about each other, so that the second pass gives exactly what parse()
  // gives: messages for the same lines as the first pass, some with other
  // values.
  virtual void restart() = 0;
};

class SessionParser {
 public:
  virtual ~SessionParser() = default;

  // Turns the lines, in file order, into messages. Never fails: a line that
  // can't be read yields no message but still counts for line_index. Each
  // message carries its line's index, offset and length (line end excluded).
  virtual ParsedSession parse(std::span<const TranscriptLine> lines) const = 0;

  // A parse of one transcript in pieces; it refers to this parser, which must
  // outlive it.
  virtual std::unique_ptr<PiecewiseParse> parse_in_pieces() const = 0;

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
