/*
 * Finds another transcript to carry on a session whose own file is gone. offer_copy_of_removed
 * asks the store which file the session is stored from, then lets a CopyFinder search on the
 * blocking pool and offers what it finds. The search turns the removed file's place into a depth
 * below its root and looks for the same file name in the folders at that depth below every root.
 */
#include "watcher/copies.hpp"

#include <exception>
#include <iterator>
#include <system_error>

#include "base/text.hpp"
#include "parser/session_parser.hpp"
#include "runtime/blocking.hpp"
#include "store/ingest.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

namespace {

// Folders below `root` (not `root` itself counted as below) on the way to
// `file`: 0 for a file directly in the root; none when `file` is not below it.
std::optional<std::size_t> depth_below(const fs::path& root, const fs::path& file) {
  // Compared element by element, without a look at the disk: for root /r, /r/a leaves one element
  // and gives 0, /r/p/a leaves two and gives 1, and /r itself leaves none and gives no depth.
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (f == file.end() || *f != *r) return std::nullopt;
    ++f;
  }
  std::size_t parts = 0;
  for (; f != file.end(); ++f) ++parts;
  if (parts == 0) return std::nullopt;
  return parts - 1;
}

}  // namespace

const std::vector<fs::path>& CopyFinder::folders_at(const fs::path& root, std::size_t depth) {
  auto key = std::make_pair(root, depth);
  auto found = folders_.find(key);
  if (found != folders_.end()) return found->second;
  // Goes down one level per round, so depth 0 gives the root alone. The reference returned stays
  // good through later calls, as a std::map doesn't move its entries.
  std::vector<fs::path> level{root};
  for (std::size_t d = 0; d < depth && !level.empty(); ++d) {
    std::vector<fs::path> next;
    for (const auto& folder : level) {
      std::error_code ec;
      fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (fs::is_directory(it->symlink_status(sec))) next.push_back(it->path());
      }
    }
    level = std::move(next);
  }
  return folders_.emplace(std::move(key), std::move(level)).first->second;
}

std::optional<fs::path> CopyFinder::latest_copy(const fs::path& removed) {
  const WatchRoot* own = find_watch_root(roots_, removed);
  if (!own) return std::nullopt;
  const std::optional<std::size_t> depth = depth_below(own->path, removed);
  if (!depth) return std::nullopt;
  const fs::path name = removed.filename();
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (const auto& [key, root] : roots_) {
    for (const auto& folder : folders_at(root.path, *depth)) {
      fs::path candidate = folder / name;
      if (candidate == removed || !parser::is_session_file(candidate)) continue;
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(candidate, ec))) continue;
      const fs::file_time_type time = fs::last_write_time(candidate, ec);
      if (ec) continue;
      // Equal times go to the smaller path, so the result doesn't depend on the order of the
      // roots.
      if (!best || time > best_time || (time == best_time && candidate < *best)) {
        best = std::move(candidate);
        best_time = time;
      }
    }
  }
  return best;
}

boost::asio::awaitable<void> offer_copy_of_removed(fs::path removed, std::string session_id,
                                                   SharedWatcherState state) {
  model::IncrementalStart start;
  try {
    auto task = store::read_start_point(state->store, session_id);
    start = co_await std::move(task);
  } catch (const std::exception&) {
    co_return;
  }
  // A session stored from another file hasn't lost its transcript, so nothing is offered.
  if (start.file_path != base::path_to_text(removed)) co_return;
  std::optional<fs::path> copy;
  try {
    // The finder keeps only a reference to the roots; the captured state keeps them alive while
    // the job runs.
    auto task = runtime::run_blocking(
        [state, removed] { return CopyFinder(state->watch_roots).latest_copy(removed); });
    copy = co_await std::move(task);
  } catch (const std::exception&) {
    co_return;
  }
  if (copy) state->offers->offer(*copy);
}

}  // namespace ormelk::watcher
