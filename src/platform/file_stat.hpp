// A file's length and last-write time from its metadata (one stat call).
// Blocking; run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ormelk::platform {

// A file's length and last-write time (RFC 3339, UTC); both absent when its
// metadata can't be read.
struct FileStamp {
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
};
FileStamp file_modified_rfc3339(const std::filesystem::path& path);

// The file's length in bytes from its metadata; none when it can't be read.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);

}  // namespace ormelk::platform
