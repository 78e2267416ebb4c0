#include "platform/file_stat.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/time.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::platform {
namespace fs = std::filesystem;

FileStamp file_modified_rfc3339(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  using namespace std::chrono;
  base::UtcTime mtime{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
  return {static_cast<std::uint64_t>(st.st_size), base::format_rfc3339(mtime)};
}

model::FileMark file_mark(const fs::path& path, std::uint64_t size) {
  OpenedFile opened = open_regular_file(path);
  if (!opened) return {};
  model::FileMark mark;
  struct stat st {};
  if (::fstat(opened.file->fd(), &st) == 0) mark.inode = static_cast<std::uint64_t>(st.st_ino);
  if (size == 0 || opened.file->size() < size) return mark;
  const std::uint64_t from = size > kFileMarkBytes ? size - kFileMarkBytes : 0;
  std::string bytes;
  try {
    opened.file->append_range(bytes, from, static_cast<std::size_t>(size - from));
  } catch (const std::exception&) {
    return mark;
  }
  if (bytes.size() != size - from) return mark;
  // FNV-1a, 64 bits: stable across runs and builds.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  mark.tail_hash = hash;
  return mark;
}

bool is_regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ormelk::platform
