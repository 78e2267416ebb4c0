/*
 * Hands out one private folder per process, held in a function-local static whose destructor tries
 * to remove it at exit. Each call tests the remembered folder again under the mutex before giving
 * it out.
 */
#include "platform/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

namespace ormelk::platform {
namespace {

// The folder of this process; rmdir at exit leaves it when a child wrote
// into it.
struct FolderSlot {
  std::mutex mutex;
  std::filesystem::path path;
  ~FolderSlot() {
    if (!path.empty()) ::rmdir(path.c_str());
  }
};

FolderSlot& slot() {
  static FolderSlot s;
  return s;
}

bool still_private(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link put in the folder's place, so S_ISDIR fails for it.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path private_work_folder() {
  FolderSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.path.empty() && still_private(s.path)) return s.path;
  std::string templ = "/tmp/ormelk-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so templ must be writable.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  s.path = templ;
  return s.path;
}

}  // namespace ormelk::platform
