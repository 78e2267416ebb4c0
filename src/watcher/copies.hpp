// One session id in two transcripts (the same file name in two project
// folders): the one stored first holds the session while it exists. These
// find the other one when it is gone, so that the session moves to it
// without waiting for it to change.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "watcher/roots.hpp"
#include "watcher/state.hpp"

namespace ormelk::watcher {

// Looks for the transcripts with the name of a removed one in the other
// folders at the same depth below any root (project folders, for the coding
// tool's layout); symbolic links are not followed. Keeps the folder lists it
// reads, so one finder serves many look-ups cheaply; make a new one to see
// folders made since.
class CopyFinder {
 public:
  explicit CopyFinder(const WatchRoots& roots) : roots_(roots) {}

  // The most recently modified regular session transcript of that name other
  // than `removed`; none when there is none or `removed` lies below no root.
  std::optional<std::filesystem::path> latest_copy(const std::filesystem::path& removed);

 private:
  const std::vector<std::filesystem::path>& folders_at(const std::filesystem::path& root,
                                                       std::size_t depth);

  const WatchRoots& roots_;
  std::map<std::pair<std::filesystem::path, std::size_t>, std::vector<std::filesystem::path>>
      folders_;
};

// After the transcript at `removed` is gone: when the store holds its
// session from it and another transcript of the session id exists, that one
// is offered as changed (and takes the session over when it is run).
boost::asio::awaitable<void> offer_copy_of_removed(std::filesystem::path removed,
                                                   std::string session_id,
                                                   SharedWatcherState state);

}  // namespace ormelk::watcher
