// Blocking file reads of the watcher: whole transcripts and appended tails
// (the length, stamp and mark are in platform/file_stat.hpp). Run these on
// the blocking pool only.
//
// One parse reads through one open descriptor, and what is stored of the
// file (its size, stamp and mark) is taken from that same descriptor, so it
// describes the bytes that were read even when the path is given another
// file meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "parser/transcript_pieces.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::watcher {

using SharedFile = std::shared_ptr<const platform::RegularFile>;

// Opens the transcript at `path` as open_regular_file() does (not locked, a
// symbolic link not followed, only a regular file). Throws ServiceError (Io)
// with the system's error text and the path, or "not a regular file".
SharedFile open_transcript(const std::filesystem::path& path);

// The bytes of `file` from `offset` to the size it had when opened, ready for
// line splitting. Whole lines are given as they are, valid UTF-8 or not (the
// parser reads a bad line with U+FFFD in place of its bad bytes); an
// unterminated last piece that is not valid UTF-8 (a character still being
// written) is left out, so it is read again later. Bytes appended after the
// opening are left to the next read. An offset at or past the size gives the
// empty text. Throws ServiceError (Io) with `path` and the system's error
// text.
std::string read_transcript_bytes(const platform::RegularFile& file,
                                  const std::filesystem::path& path, std::uint64_t offset);
// The same, opening `path` first (open_transcript's errors).
std::string read_transcript_bytes(const std::filesystem::path& path, std::uint64_t offset);

// The bytes of `file` from `start` up to the size it had when opened, piece
// by piece for parser::TranscriptPieces (positions the pieces give count from
// `start`). The UTF-8 rules are the piece parse's. Throws what
// read_transcript_bytes throws.
class TranscriptFileReader final : public parser::PieceReader {
 public:
  TranscriptFileReader(SharedFile file, std::filesystem::path path, std::uint64_t start = 0)
      : file_(std::move(file)), path_(std::move(path)), start_(start) {}
  std::size_t read(std::string& out, std::size_t limit) override;
  void rewind() override { position_ = 0; }

 private:
  SharedFile file_;
  std::filesystem::path path_;  // for error texts
  std::uint64_t start_;
  std::uint64_t position_ = 0;
};

// A transcript opened for reading, or why it could not be: `not_regular`
// when something other than a regular file stands at the path (a FIFO,
// device, folder or symbolic link), else the open's errno.
struct OpenTranscript {
  SharedFile file;
  bool not_regular = false;
  int error = 0;  // errno of a failed open (ENOENT when it is gone)
};
OpenTranscript try_open_transcript(const std::filesystem::path& path);

// A transcript's length in bytes; none when it can't be opened, with the
// reasons of OpenTranscript.
struct TranscriptLength {
  std::optional<std::uint64_t> size;
  bool not_regular = false;
  int error = 0;
};
TranscriptLength transcript_length(const std::filesystem::path& path);

}  // namespace ormelk::watcher
