/*
 * Searches a colon-separated folder list from left to right and stops at the first hit. Each
 * candidate is tested against the file system at that moment, so an answer can go stale before the
 * program is started.
 */
#include "platform/program_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ormelk::platform {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS tests with the effective user and group, which also decide at exec; plain access()
  // uses the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list) {
  while (true) {
    std::size_t colon = path_list.find(':');
    // Without a colon left, npos makes substr take the whole rest, so the last entry is tried too.
    std::filesystem::path folder(path_list.substr(0, colon));
    if (folder.is_absolute()) {
      std::filesystem::path candidate = folder / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_on_path(name, path);
}

}  // namespace ormelk::platform
