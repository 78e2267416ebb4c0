// The hand-over from ingestion to AI work: called after every parse that
// stored messages, with the session's message count afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "watcher/state.hpp"

namespace ormelk::watcher {

// Database mode: the automatic AI triggering of a session (title, memory and
// skill jobs decided from the message count).
boost::asio::awaitable<void> auto_trigger_after_parse(SharedWatcherState state,
                                                      std::string session_id,
                                                      std::uint64_t message_count);

// Ephemeral mode: the AI title of an in-memory session.
boost::asio::awaitable<void> trigger_ephemeral_title(SharedWatcherState state,
                                                     std::string session_id,
                                                     std::uint64_t message_count);

// Picks the one of the two that fits the state's storage.
boost::asio::awaitable<void> trigger_ai_after_parse(SharedWatcherState state,
                                                    std::string session_id,
                                                    std::uint64_t message_count);

}  // namespace ormelk::watcher
