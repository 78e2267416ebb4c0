/*
 * Reads size, write time and identity marks of regular files through the stat calls and a hash of
 * their ends. Failures give absent fields, not exceptions, from the system calls and the hashed
 * reads alike. The path-based functions use lstat, while those given an open file ask its
 * descriptor and so still describe that file if its path is replaced.
 */
#include "platform/file_stat.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "base/time.hpp"

namespace ormelk::platform {
namespace fs = std::filesystem;

namespace {

std::string rfc3339(const struct timespec& t) {
  using namespace std::chrono;
  return base::format_rfc3339(base::UtcTime{seconds(t.tv_sec) + nanoseconds(t.tv_nsec)});
}

// FNV-1a, 64 bits, of `length` bytes of `file` from `from`: stable across
// runs and builds. None when the file gives fewer.
std::optional<std::uint64_t> hash_range(const RegularFile& file, std::uint64_t from,
                                        std::uint64_t length) {
  std::string bytes;
  try {
    // A short read gives no hash, so a hash always stands for the full length asked for.
    if (file.append_range(bytes, from, static_cast<std::size_t>(length)) != length) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

FileStamp file_modified_rfc3339(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<std::uint64_t>(st.st_size), rfc3339(st.st_mtim)};
}

FileStamp file_stamp(const RegularFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_size), rfc3339(st.st_mtim)};
}

model::FileMark file_mark(const RegularFile& file, std::uint64_t size) {
  model::FileMark mark;
  struct statx stx {};
  if (::statx(file.fd(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) == 0) {
    // A file system may leave out fields even when statx succeeds; the returned mask tells which
    // ones are filled in.
    if (stx.stx_mask & STATX_INO) mark.inode = stx.stx_ino;
    if (stx.stx_mask & STATX_BTIME) {
      mark.birth_ns = static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 +
                      static_cast<std::int64_t>(stx.stx_btime.tv_nsec);
    }
  }
  if (size == 0 || file.size() < size) return mark;
  mark.head_hash = hash_range(file, 0, std::min(size, kFileMarkBytes));
  // For a size of 10000 the tail is bytes 5904 to 9999; for a size of 100 it starts at 0 and both
  // hashes cover the same 100 bytes.
  const std::uint64_t from = size > kFileMarkBytes ? size - kFileMarkBytes : 0;
  mark.tail_hash = hash_range(file, from, size - from);
  return mark;
}

bool is_regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ormelk::platform
