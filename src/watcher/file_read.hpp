// Blocking file reads of the watcher: whole transcripts and appended tails
// (the length and stamp are in platform/file_stat.hpp). Run these on the
// blocking pool only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "parser/transcript_pieces.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::watcher {

// The bytes of the regular file at `path` from `offset` to the size it had
// when opened, ready for line splitting. Whole lines are given as they are,
// valid UTF-8 or not (the parser reads a bad line with U+FFFD in place of
// its bad bytes); an unterminated last piece that is not valid UTF-8 (a
// character still being written) is left out, so it is read again later.
// The file is opened as open_regular_file() does and not locked; bytes
// appended after the opening are left to the next read. An offset at or past
// the size gives the empty text. Throws ServiceError (Io) with the system's
// error text or "not a regular file".
std::string read_transcript_bytes(const std::filesystem::path& path, std::uint64_t offset);

// The same bytes as read_transcript_bytes(path, 0), read piece by piece for
// parser::TranscriptPieces: the file is opened at the first read, and read
// up to the size it had then. The UTF-8 rules are the piece parse's. Throws
// the same errors as read_transcript_bytes.
class TranscriptFileReader final : public parser::PieceReader {
 public:
  explicit TranscriptFileReader(std::filesystem::path path) : path_(std::move(path)) {}
  std::size_t read(std::string& out, std::size_t limit) override;
  void rewind() override { position_ = 0; }

 private:
  std::filesystem::path path_;
  std::optional<platform::RegularFile> file_;
  std::uint64_t position_ = 0;
};

// A transcript's length in bytes; none when it can't be opened, with
// `not_regular` set when something other than a regular file stands at the
// path (a FIFO, device, folder or symbolic link), else the open's errno. The last-write stamp is
// platform/file_stat.hpp's.
struct TranscriptLength {
  std::optional<std::uint64_t> size;
  bool not_regular = false;
  int error = 0;  // errno of a failed open (ENOENT when it is gone)
};
TranscriptLength transcript_length(const std::filesystem::path& path);

}  // namespace ormelk::watcher
