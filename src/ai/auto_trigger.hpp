// Automatic AI triggering: deciding, for one session at a time, whether the
// title, memory and skill jobs start without being asked, and starting them.
//
// Used in database mode only: by the file watcher after every parse that
// stored messages, and by the start-up recovery. A call re-reads the
// configuration, checks the thresholds (titles from 25 messages, memories
// and skills from 10 and then every 50 more), waits for one AI task permit
// per job it starts, in the order title, memory, skills, and spawns the jobs
// without waiting for them. The jobs report through AI events only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "ai/job_events.hpp"
#include "ai/queue.hpp"
#include "runtime/async_mutex.hpp"
#include "store/store.hpp"

namespace ormelk::db {
struct Database;
}

namespace ormelk::ai {

// The state one caller keeps across its calls. Not thread-safe: a caller
// with concurrent tasks keeps it behind a SharedAutoTrigger.
struct AutoTrigger {
  std::filesystem::path config_path;  // read again on every call
  std::shared_ptr<db::Database> db;   // stays open for the record's life
  AiEventSink ai_events;              // a copy goes into every job
  AiTaskQueue ai_queue;               // the process-wide permits
  // Message count at which the memory and skill gate last passed, per
  // session. Entries are never removed.
  std::unordered_map<std::string, std::uint64_t> last_triggered;
};

AutoTrigger new_auto_trigger(std::filesystem::path config_path, std::shared_ptr<db::Database> db,
                             AiEventSink ai_events, AiTaskQueue ai_queue);

// Decides and starts the session's jobs; returns once every job it chose
// holds its permit and has been spawned. The caller has `trigger` to itself
// for the whole call (which may wait for permits). Logs its own failures.
boost::asio::awaitable<void> auto_trigger_session(AutoTrigger* trigger, std::string session_id,
                                                  std::uint64_t message_count);

// The memory and skill gate: at least 10 messages, and no earlier pass below
// 10 or one at least 50 messages back (modulo 2^64, so a count that fell
// since also passes).
bool memory_skill_gate_passes(std::uint64_t recorded, std::uint64_t message_count);

// An AutoTrigger shared by concurrent tasks (the watcher's file events):
// each call holds the mutex for its whole run.
struct SharedAutoTrigger {
  explicit SharedAutoTrigger(AutoTrigger t) : trigger(std::move(t)) {}
  runtime::AsyncMutex mutex;
  AutoTrigger trigger;
};

boost::asio::awaitable<void> auto_trigger_session_locked(std::shared_ptr<SharedAutoTrigger> shared,
                                                         std::string session_id,
                                                         std::uint64_t message_count);

// The hand-over from ingestion to AI work: start-up wires the watcher's
// after-parse hook to trigger_ai_after_parse, which runs after every parse
// that stored messages, with the session's message count afterwards.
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
