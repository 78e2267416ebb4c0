// The processing of one settled change of a path: filter it, compare the
// file's length with the stored size of its session, then do nothing, parse
// the whole file again, or parse only the appended bytes; store, announce and
// hand the new message count to the state's after-parse hook.
//
// Calls for one path must not overlap (the watcher serialises them); calls
// for different paths may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "watcher/state.hpp"

namespace ormelk::watcher {

// Never throws; every outcome is a log line, an event or silence. True when
// a store failed for a cause that may pass (StoreOutcome::failed_for_now), so
// that running it again later may store what this run could not.
boost::asio::awaitable<bool> process_file_event(std::filesystem::path path,
                                                SharedWatcherState state);

}  // namespace ormelk::watcher
