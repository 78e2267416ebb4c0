// How every run of the AI command-line tool is started: in our private
// working folder, with our environment minus the service's own API key,
// registered in the given ChildGroups.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace ormelk::ai {

// Throws std::system_error when the private working folder cannot be made.
platform::ChildSpec cli_child_spec(std::shared_ptr<platform::ChildGroups> children,
                                   std::filesystem::path program, std::vector<std::string> args,
                                   std::optional<std::string> input);

}  // namespace ormelk::ai
