// Well-known folders of the current user on Linux.
#pragma once

#include <filesystem>
#include <optional>

namespace ormelk::platform {

// The user's profile (home) folder: $HOME when it is set and not empty, else
// the home folder of the process's user in the passwd database. Looked up
// afresh on every call; nothing is cached. Safe to call from any thread.
std::optional<std::filesystem::path> profile_folder();

}  // namespace ormelk::platform
