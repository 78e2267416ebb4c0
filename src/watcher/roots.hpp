// Watch roots: the configured transcript folders with the parser each uses,
// and the path rules that map a changed file to its root and session.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace ormelk::watcher {

struct WatchRoot {
  std::filesystem::path path;
  std::string parser_name;
};

// Keyed by the root path as text; one entry per distinct root.
using WatchRoots = std::map<std::string, WatchRoot>;

// The enabled [[watch]] entries in file order, each path expanded ("~").
std::vector<WatchRoot> enabled_watch_entries(const std::vector<config::WatchConfig>& watch);

// The root containing `file` (component-wise prefix). With nested roots the
// longest, most specific root wins.
const WatchRoot* find_watch_root(const WatchRoots& roots, const std::filesystem::path& file);

// The session id of a transcript path: its file stem; none when the name has
// no stem or the stem is not valid UTF-8.
std::optional<std::string> session_id_of(const std::filesystem::path& file);

}  // namespace ormelk::watcher
