// The hand-over from ingestion to AI work: start-up wires the watcher's
// after-parse hook to trigger_ai_after_parse, which runs after every parse
// that stored messages, with the session's message count afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ai/auto_trigger.hpp"
#include "ai/job_events.hpp"
#include "ai/queue.hpp"
#include "store/store.hpp"

namespace ormelk::ai {

// What the hand-over works with; built once at start-up and shared.
struct AfterParseContext {
  std::filesystem::path config_path;  // the ephemeral title trigger reads it again
  store::SharedSessionStore store;
  AiEventSink ai_events;
  // The process-wide AI task permits; the in-memory title trigger takes them.
  AiTaskQueue ai_queue;
  // Database mode: the watcher's own automatic trigger, shared by every
  // file-event task and held by one of them at a time.
  std::shared_ptr<SharedAutoTrigger> auto_trigger;
};
using SharedAfterParseContext = std::shared_ptr<const AfterParseContext>;

// Database mode: the automatic AI triggering of a session (title, memory and
// skill jobs decided from the message count).
boost::asio::awaitable<void> auto_trigger_after_parse(SharedAfterParseContext context,
                                                      std::string session_id,
                                                      std::uint64_t message_count);

// Ephemeral mode: the AI title of an in-memory session.
boost::asio::awaitable<void> trigger_ephemeral_title(SharedAfterParseContext context,
                                                     std::string session_id,
                                                     std::uint64_t message_count);

// Picks the one of the two that fits the store.
boost::asio::awaitable<void> trigger_ai_after_parse(SharedAfterParseContext context,
                                                    std::string session_id,
                                                    std::uint64_t message_count);

}  // namespace ormelk::ai
