// Blocking file reads of the watcher: whole transcripts, appended tails and
// the size/modification stamp. Run these on the blocking pool only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ormelk::watcher {

// The bytes of the regular file at `path` from `offset` to the size it had
// when opened, ready for line splitting: everything through the last line
// feed must be valid UTF-8; an unterminated last piece that is not (a
// character still being written) is left out, so it is read again later.
// The file is opened as open_regular_file() does and not locked; bytes
// appended after the opening are left to the next read. An offset at or past
// the size gives the empty text. Throws ServiceError (Io) with the system's
// error text, "not a regular file" or "stream did not contain valid UTF-8".
std::string read_transcript_bytes(const std::filesystem::path& path, std::uint64_t offset);

// A regular file's length and last-write time (RFC 3339, UTC); both absent
// when its metadata can't be read or it is not a regular file (a symbolic
// link is not followed).
struct FileStamp {
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
};
FileStamp file_modified_rfc3339(const std::filesystem::path& path);

// A transcript's length in bytes; none when it can't be opened, with
// `not_regular` set when something other than a regular file stands at the
// path (a FIFO, device, folder or symbolic link).
struct TranscriptLength {
  std::optional<std::uint64_t> size;
  bool not_regular = false;
};
TranscriptLength transcript_length(const std::filesystem::path& path);

}  // namespace ormelk::watcher
