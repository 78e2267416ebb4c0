// A regular file's length and last-write time from its metadata (one lstat
// call). Blocking; run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "model/records.hpp"

namespace ormelk::platform {

// A regular file's length and last-write time (RFC 3339, UTC); both absent
// when its metadata can't be read or it is not a regular file (a symbolic
// link is not followed).
struct FileStamp {
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
};
FileStamp file_modified_rfc3339(const std::filesystem::path& path);

// The bytes hashed for a FileMark: at most this many before the stored size.
inline constexpr std::uint64_t kFileMarkBytes = 4096;

// The mark of the regular file at `path` for a stored size of `size` (one
// open, one fstat and one read of at most kFileMarkBytes): its inode, and
// the hash of the bytes before `size` when the file holds that many (none
// for a size of 0 or a shorter file). Nothing when it can't be opened.
// Symbolic links are not followed.
model::FileMark file_mark(const std::filesystem::path& path, std::uint64_t size);

// True when a regular file stands at `path` (a symbolic link is not followed).
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace ormelk::platform
