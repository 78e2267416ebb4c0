// A regular file's length, last-write time and mark from its metadata.
// Blocking; run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "model/records.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::platform {

// A regular file's length and last-write time (RFC 3339, UTC); both absent
// when its metadata can't be read or it is not a regular file (a symbolic
// link is not followed).
struct FileStamp {
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
};
FileStamp file_modified_rfc3339(const std::filesystem::path& path);
// The same of an open file (its length now, which may differ from size()).
FileStamp file_stamp(const RegularFile& file);

// The bytes hashed at each end of a FileMark: at most this many.
inline constexpr std::uint64_t kFileMarkBytes = 4096;

// The mark of the open `file` for a stored size of `size` (one statx and two
// reads of at most kFileMarkBytes): its inode and birth time (where the file
// system gives one), and the hashes of its first bytes and of the bytes
// before `size`, when it holds that many within size() (none for a size of 0
// or a shorter file).
model::FileMark file_mark(const RegularFile& file, std::uint64_t size);

// True when a regular file stands at `path` (a symbolic link is not followed).
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace ormelk::platform
