// "~" expansion of paths a person writes, and the default data folder.
//
// Only "/" separates path components. The functions keep no state, never fail
// and never log; they may run on any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace ormelk::config {

// When the first component of `path` is exactly "~" ("~" alone or "~/..."),
// returns the profile folder joined with the rest of the path (separators and
// "." components at the rest's start and end dropped, inner ones kept as
// written). "~" alone gives the profile folder with one trailing "/". Every
// other path, and every path when there is no profile folder, is returned
// unchanged.
std::filesystem::path expand_path(const std::filesystem::path& path);

// The same rule, the entry point for the command line's --config value.
std::filesystem::path expand_user_path(const std::filesystem::path& path);

// The profile folder joined with ".dovra"; the relative ".dovra" without one.
std::filesystem::path default_data_dir();

// The rules above with an explicit profile folder (used by the functions
// above with platform::profile_folder()).
std::filesystem::path expand_path_with(const std::filesystem::path& path,
                                       const std::optional<std::filesystem::path>& profile);
std::filesystem::path default_data_dir_with(const std::optional<std::filesystem::path>& profile);

}  // namespace ormelk::config
