#include "platform/file_stat.hpp"

#include <sys/stat.h>

#include <chrono>

#include "base/time.hpp"

namespace ormelk::platform {
namespace fs = std::filesystem;

FileStamp file_modified_rfc3339(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  using namespace std::chrono;
  base::UtcTime mtime{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
  return {static_cast<std::uint64_t>(st.st_size), base::format_rfc3339(mtime)};
}

std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ormelk::platform
