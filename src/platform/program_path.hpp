// Finding programs: the in-process search of the program path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ormelk::platform {

// True when `path` names a regular file (symbolic links followed) that this
// process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first folder of the colon-separated list `path_list` that holds an
// executable regular file named `name`, joined with that name. Only absolute
// folders count: an empty or relative entry would resolve against our own
// working folder and is skipped.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list);

// The same over this process's PATH (nothing when PATH is unset).
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace ormelk::platform
