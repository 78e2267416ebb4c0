#include "platform/file_stat.hpp"

#include <sys/stat.h>

#include <chrono>

#include "base/time.hpp"

namespace ormelk::platform {
namespace fs = std::filesystem;

FileStamp file_modified_rfc3339(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  using namespace std::chrono;
  base::UtcTime mtime{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
  return {static_cast<std::uint64_t>(st.st_size), base::format_rfc3339(mtime)};
}

}  // namespace ormelk::platform
