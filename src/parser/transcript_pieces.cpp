#include "parser/transcript_pieces.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/text.hpp"
#include "parser/line_splitter.hpp"

namespace ormelk::parser {

TranscriptPieces::TranscriptPieces(std::unique_ptr<SessionParser> parser,
                                   std::unique_ptr<PieceReader> reader, std::size_t piece_bytes)
    : parser_(std::move(parser)),
      parse_(parser_->parse_in_pieces()),
      reader_(std::move(reader)),
      piece_bytes_(std::max<std::size_t>(piece_bytes, 1)) {}

bool TranscriptPieces::next(std::vector<ParsedMessage>& messages) {
  messages.clear();
  if (done_) return false;
  if (reader_->read(buffer_, piece_bytes_) == 0) {
    finish(messages);
    return true;
  }
  const std::size_t lf = buffer_.rfind('\n');
  if (lf == std::string::npos) return true;  // a line longer than a piece so far
  const std::string_view whole_lines = std::string_view(buffer_).substr(0, lf + 1);
  // A piece ends after a line feed, so no character is split between pieces.
  if (!base::is_valid_utf8(whole_lines)) {
    throw base::ServiceError::io_text("stream did not contain valid UTF-8");
  }
  const TranscriptLines split = split_transcript_lines(whole_lines);
  messages = parse_->parse_lines(split.lines, buffer_start_);
  buffer_.erase(0, lf + 1);
  buffer_start_ += lf + 1;
  return true;
}

void TranscriptPieces::finish(std::vector<ParsedMessage>& messages) {
  done_ = true;
  consumed_size_ = buffer_start_;
  // An unterminated last line counts only when it is valid UTF-8 (else it is
  // a character still being written) and gives a message.
  if (buffer_.empty() || !base::is_valid_utf8(buffer_)) return;
  const TranscriptLines split = split_transcript_lines(buffer_);
  messages = parse_->parse_lines(split.lines, buffer_start_);
  if (!messages.empty()) consumed_size_ += buffer_.size();
}

void TranscriptPieces::restart() {
  reader_->rewind();
  parse_->restart();
  buffer_.clear();
  buffer_start_ = 0;
  consumed_size_ = 0;
  done_ = false;
}

}  // namespace ormelk::parser
