// WatcherState: what every file-event task of one running watcher shares.
// Built once by start_file_watcher and never changed afterwards, so tasks
// read it without locking; it lives as long as its last task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/events.hpp"
#include "store/store.hpp"
#include "watcher/roots.hpp"

namespace ormelk::watcher {

// Called after every parse that stored messages, with the session's message
// count afterwards; start-up wires it to the AI hand-over. An empty hook does
// nothing.
using AfterParse = std::function<boost::asio::awaitable<void>(std::string session_id,
                                                              std::uint64_t message_count)>;

struct WatcherState {
  WatchRoots watch_roots;
  store::SharedSessionStore store;
  model::AppEventSender app_events;
  AfterParse after_parse;
};

using SharedWatcherState = std::shared_ptr<const WatcherState>;

}  // namespace ormelk::watcher
