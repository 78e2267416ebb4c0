/*
 * Reads the descriptor limit, raises its soft part where there is room, and reports the outcome;
 * when the limit cannot be read, all three numbers are 0.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace ormelk::platform {

OpenFilesLimit raise_open_files_limit(std::uint64_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return {};
  const auto value = [wanted](rlim_t limit) {
    return limit == RLIM_INFINITY ? wanted : static_cast<std::uint64_t>(limit);
  };
  OpenFilesLimit result{value(files.rlim_cur), value(files.rlim_cur), value(files.rlim_max)};
  // With soft 1,024, hard 524,288 and wanted 65,536, target is 65,536; with hard 4,096 it is
  // 4,096.
  const std::uint64_t target = std::min(wanted, result.hard);
  if (files.rlim_cur != RLIM_INFINITY && target > result.before) {
    rlimit raised = files;
    raised.rlim_cur = static_cast<rlim_t>(target);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.soft = target;
  }
  return result;
}

}  // namespace ormelk::platform
