// Command line of the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::app {

inline constexpr const char* kDefaultConfigPath = "~/.dovra/config.toml";

struct Args {
  std::filesystem::path config = kDefaultConfigPath;
  bool mcp = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  bool verbose = false;
  bool init = false;
};

// Outcome of parsing: either Args, or an exit status (0 after help/version,
// 2 after a usage error) with the text already written to stdout/stderr.
struct ParseOutcome {
  std::optional<Args> args;
  int exit_status = 0;
};

// Parses argv (argv[0] is the program's path). Writes help and version to
// `out`, usage errors to `err`.
ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace ormelk::app
