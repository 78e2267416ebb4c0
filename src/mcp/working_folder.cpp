/*
 * Settles which project path a call means: the one given, or else the process's working directory.
 */
#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "mcp/handlers.hpp"

namespace ormelk::mcp {

std::string default_project_path() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  // The error_code overload does not throw for a folder that has been removed or cannot be read;
  // the relative path "." stands in for it.
  if (ec || folder.empty()) return ".";
  return base::path_to_text(folder);
}

std::string project_path_or_default(const nlohmann::json& params) {
  auto path = params.find("project_path");
  // get relies on params having passed a record that declares project_path as text.
  if (path != params.end()) return path->get<std::string>();
  return default_project_path();
}

}  // namespace ormelk::mcp
