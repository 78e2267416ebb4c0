#include "parser/transcript_pieces.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/text.hpp"
#include "parser/line_splitter.hpp"
#include "parser/long_line.hpp"

namespace ormelk::parser {

TranscriptPieces::TranscriptPieces(std::unique_ptr<SessionParser> parser,
                                   std::unique_ptr<PieceReader> reader, std::size_t piece_bytes,
                                   BadLine bad_line)
    : parser_(std::move(parser)),
      parse_(parser_->parse_in_pieces()),
      reader_(std::move(reader)),
      piece_bytes_(std::max<std::size_t>(piece_bytes, 1)),
      bad_line_(std::move(bad_line)) {}

bool TranscriptPieces::next(std::vector<ParsedMessage>& messages) {
  messages.clear();
  if (done_) return false;
  // What is carried from the last piece holds no line feed.
  const std::size_t carried = buffer_.size();
  if (reader_->read(buffer_, piece_bytes_) == 0) {
    finish(messages);
    return true;
  }
  const std::size_t first = buffer_.find('\n', carried);
  if (first == std::string::npos) return true;  // a line longer than a piece so far
  // Only the first line can be longer than a piece: it is the one carried.
  if (first > piece_bytes_) parse_long_first_line(first, messages);
  const std::size_t lf = buffer_.rfind('\n');
  if (lf == std::string::npos) return true;
  const std::string_view whole_lines = std::string_view(buffer_).substr(0, lf + 1);
  const TranscriptLines split = split_transcript_lines(whole_lines);
  if (bad_line_ && !second_pass_) {
    for_each_invalid_line(split, whole_lines,
                          [&](std::uint64_t offset) { bad_line_(buffer_start_ + offset); });
  }
  std::vector<ParsedMessage> more = parse_->parse_lines(split.lines, buffer_start_);
  if (messages.empty()) {
    messages = std::move(more);
  } else {
    messages.insert(messages.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  buffer_.erase(0, lf + 1);
  buffer_start_ += lf + 1;
  // The room a long line took is given back once it is read.
  if (buffer_.capacity() > 4 * std::max(piece_bytes_, buffer_.size())) buffer_.shrink_to_fit();
  return true;
}

bool TranscriptPieces::parse_long_first_line(std::size_t line_end,
                                             std::vector<ParsedMessage>& messages) {
  std::string_view line = std::string_view(buffer_).substr(0, line_end);
  const bool terminated = line_end < buffer_.size();
  if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::optional<TakenLine> taken = take_long_strings(line);
  if (!taken) return false;
  if (bad_line_ && !second_pass_ && !base::is_valid_utf8(line)) bad_line_(buffer_start_);
  const std::uint64_t length = line.size();
  const std::uint64_t offset = buffer_start_;
  const std::size_t consumed = terminated ? line_end + 1 : line_end;
  // Let go of the line's bytes before its record is read: only its taken
  // strings and what follows it stay.
  std::string rest = buffer_.substr(consumed);
  buffer_.swap(rest);
  std::string().swap(rest);
  buffer_start_ += consumed;
  messages = parse_->parse_taken_line(std::move(*taken), length, offset);
  return true;
}

void TranscriptPieces::finish(std::vector<ParsedMessage>& messages) {
  done_ = true;
  consumed_size_ = buffer_start_;
  // An unterminated last line counts only when it is valid UTF-8 (else it is
  // a character still being written) and gives a message.
  if (buffer_.empty() || !base::is_valid_utf8(buffer_)) return;
  const std::uint64_t tail = buffer_.size();
  if (tail > piece_bytes_ && parse_long_first_line(buffer_.size(), messages)) {
    if (!messages.empty()) consumed_size_ += tail;
    return;
  }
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
  second_pass_ = true;
}

}  // namespace ormelk::parser
