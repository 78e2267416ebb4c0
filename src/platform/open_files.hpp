// The process's limit on open descriptors. Debian's default soft limit
// (1,024) is below what a full connection table needs beside the files the
// service keeps open, while the hard limit is usually far higher.
#pragma once

#include <cstdint>

namespace ormelk::platform {

struct OpenFilesLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t soft = 0;    // the soft limit in force now
  std::uint64_t hard = 0;    // none above it can be had
};

// Raises the soft limit to the hard one, at most to `wanted` (an unlimited
// hard limit counts as `wanted`); a raise the system refuses leaves the
// limit as found. Never lowers it.
OpenFilesLimit raise_open_files_limit(std::uint64_t wanted = 65536);

}  // namespace ormelk::platform
