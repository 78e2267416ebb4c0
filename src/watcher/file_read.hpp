// Blocking file reads of the watcher: whole transcripts, appended tails and
// the size/modification stamp. Run these on the blocking pool only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ormelk::watcher {

// The bytes of the file at `path` from `offset` to its end as read now,
// ready for line splitting: everything through the last line feed must be
// valid UTF-8; an unterminated last piece that is not (a character still
// being written) is left out, so it is read again later. The file is opened
// read-only and not locked. An offset past the end gives the empty text.
// Throws ServiceError (Io) with the system's error text, or with
// "stream did not contain valid UTF-8".
std::string read_transcript_bytes(const std::filesystem::path& path, std::uint64_t offset);

// A file's length and last-write time (RFC 3339, UTC); both absent when its
// metadata can't be read.
struct FileStamp {
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
};
FileStamp file_modified_rfc3339(const std::filesystem::path& path);

// The file's length in bytes from its metadata; none when it can't be read.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);

}  // namespace ormelk::watcher
