/*
 * Builds the ChildSpec for a tool run, fixing the working folder and environment here so that
 * callers choose only program, arguments and input.
 */
#include "ai/cli/child.hpp"

#include <utility>

#include "platform/private_folder.hpp"

namespace ormelk::ai {

platform::ChildSpec cli_child_spec(std::shared_ptr<platform::ChildGroups> children,
                                   std::filesystem::path program, std::vector<std::string> args,
                                   std::optional<std::string> input) {
  platform::ChildSpec spec;
  spec.groups = std::move(children);
  spec.program = std::move(program);
  spec.args = std::move(args);
  // Can throw, but only a description exists so far, so no child is left behind.
  spec.working_folder = platform::private_work_folder();
  spec.environment = platform::environment_without({"DOVRA_SERVER_API_KEY"});
  spec.input = std::move(input);
  return spec;
}

}  // namespace ormelk::ai
