/*
 * Lists the enabled watch folders and maps a changed file to the folder that contains it and to a
 * session id taken from its name. The matching compares paths as text components and doesn't touch
 * the disk.
 */
#include "watcher/roots.hpp"

#include <iterator>

#include "base/text.hpp"
#include "config/paths.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

namespace {

// Components of `root` when it is a leading part of `file`, else -1. A
// trailing separator of the root adds no component.
long prefix_components(const fs::path& root, const fs::path& file) {
  long count = 0;
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty() && std::next(r) == root.end()) break;
    // Whole components are compared, so /a/b is no prefix of /a/bc.
    if (f == file.end() || *f != *r) return -1;
    ++f;
    ++count;
  }
  return count;
}

}  // namespace

std::vector<WatchRoot> enabled_watch_entries(const std::vector<config::WatchConfig>& watch) {
  std::vector<WatchRoot> out;
  for (const auto& entry : watch) {
    if (!entry.enabled) continue;
    out.push_back({config::expand_path(entry.path), entry.parser});
  }
  return out;
}

const WatchRoot* find_watch_root(const WatchRoots& roots, const fs::path& file) {
  const WatchRoot* best = nullptr;
  long best_len = -1;
  for (const auto& [key, root] : roots) {
    long len = prefix_components(root.path, file);
    // For /a/b/c.jsonl the roots /a and /a/b score 2 and 3, so /a/b wins. A root that doesn't
    // match scores -1, which never beats the start value, so no match gives null.
    if (len > best_len) {
      best = &root;
      best_len = len;
    }
  }
  return best;
}

std::optional<std::string> session_id_of(const fs::path& file) {
  fs::path stem = file.stem();
  if (stem.empty()) return std::nullopt;
  std::string text = stem.string();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace ormelk::watcher
