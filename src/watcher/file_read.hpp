// Blocking file reads of the watcher: whole transcripts and appended tails
// (the length and stamp are in platform/file_stat.hpp). Run these on the
// blocking pool only.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace ormelk::watcher
