// A regular file's length and last-write time from its metadata (one lstat
// call). Blocking; run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ormelk::platform {

// A regular file's length and last-write time (RFC 3339, UTC); both absent
// when its metadata can't be read or it is not a regular file (a symbolic
// link is not followed).
struct FileStamp {
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
};
FileStamp file_modified_rfc3339(const std::filesystem::path& path);

}  // namespace ormelk::platform
