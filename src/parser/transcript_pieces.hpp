// A whole transcript parsed in bounded pieces: its bytes are read a piece at
// a time, the lines each piece completes are parsed at once, and a partial
// last line is carried into the next piece. Memory stays at about one piece
// (or the longest line) plus the messages of that piece.
//
// The messages, the session fields and the consumed size are exactly those
// of split_transcript_lines + SessionParser::parse + consumed_size over the
// bytes a whole read gives (watcher/file_read.hpp): a whole line that is not
// valid UTF-8 is read with U+FFFD in place of its bad bytes (and named to
// the bad-line hook), and an unterminated last line that is not is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "parser/session_parser.hpp"

namespace ormelk::parser {

// Where the bytes come from: a transcript read from its start.
class PieceReader {
 public:
  virtual ~PieceReader() = default;
  // Appends up to `limit` next bytes to `out`; 0 appended means the end.
  // Throws ServiceError on a failed read.
  virtual std::size_t read(std::string& out, std::size_t limit) = 0;
  // Starts again at the first byte.
  virtual void rewind() = 0;
};

class TranscriptPieces {
 public:
  // Called with the transcript position of each whole line that is not
  // valid UTF-8 (once per line in the first pass).
  using BadLine = std::function<void(std::uint64_t offset)>;

  // Reads `reader` in pieces of `piece_bytes` (at least 1) for `parser`.
  TranscriptPieces(std::unique_ptr<SessionParser> parser, std::unique_ptr<PieceReader> reader,
                   std::size_t piece_bytes, BadLine bad_line = {});

  // Reads and parses the next piece into `messages` (replaced; possibly
  // empty). False once the transcript has been read to its end, and then
  // totals() and consumed_size() are final. Throws what the reader throws.
  bool next(std::vector<ParsedMessage>& messages);

  // After the end: whether the transcript must be read once more (see
  // PiecewiseParse::needs_second_pass), and the start of that pass.
  bool needs_second_pass() const { return parse_->needs_second_pass(); }
  void restart();

  ParsedSession totals() const { return parse_->totals(); }
  std::uint64_t consumed_size() const { return consumed_size_; }

 private:
  void finish(std::vector<ParsedMessage>& messages);
  // Reads the buffer's first line, ending at `line_end` (its line feed, or
  // the buffer's end), with its long strings taken out, and lets go of its
  // bytes first. False (nothing done) when it holds no long string.
  bool parse_long_first_line(std::size_t line_end, std::vector<ParsedMessage>& messages);

  std::unique_ptr<SessionParser> parser_;
  std::unique_ptr<PiecewiseParse> parse_;
  std::unique_ptr<PieceReader> reader_;
  std::size_t piece_bytes_;
  BadLine bad_line_;
  bool second_pass_ = false;
  std::string buffer_;              // the carried partial line, then the new bytes
  std::uint64_t buffer_start_ = 0;  // transcript position of buffer_[0]
  std::uint64_t consumed_size_ = 0;
  bool done_ = false;
};

}  // namespace ormelk::parser
