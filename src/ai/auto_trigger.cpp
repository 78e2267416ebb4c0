/*
 * Starts AI jobs for a session once its message count, the configuration and earlier runs allow
 * it. trigger_ai_after_parse sends a database store through the mutex to auto_trigger_session, and
 * otherwise calls trigger_ephemeral_title. Both routes read the configuration afresh, then wait
 * for a permit and move it into the job they spawn. The database route keeps the count of the last
 * memory and skill pass in last_triggered; repeated titles are held back by flags read from the
 * database or by the store's own mark.
 */
#include "ai/auto_trigger.hpp"

#include <utility>

#include "ai/feature_gate.hpp"
#include "ai/memories/extraction.hpp"
#include "ai/skills/extraction.hpp"
#include "ai/titles/job.hpp"
#include "ai/titles/title.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "ormelk::ai::auto_trigger";

constexpr std::uint64_t kTitleThreshold = 25;
constexpr std::uint64_t kExtractionThreshold = 10;
constexpr std::uint64_t kExtractionStep = 50;

// A permit, or nothing when the queue has been closed.
asio::awaitable<std::optional<AiTaskPermit>> try_permit(AiTaskQueue queue) {
  // A refusal becomes an empty result, so the callers skip their job quietly; exceptions of other
  // types still reach them.
  try {
    co_return co_await acquire_ai_permit(std::move(queue));
  } catch (const base::ServiceError&) {
    co_return std::nullopt;
  }
}

// The count is compared first and the database asked second, so a session that is too short or
// needs no title does not wait for a permit. session_id lives in the coroutine frame and is moved
// away only at its last use.
asio::awaitable<void> maybe_start_title(AutoTrigger* t, std::string session_id,
                                        std::uint64_t message_count) {
  if (message_count < kTitleThreshold) co_return;
  auto flags = read_title_flags(t->db, session_id);
  const bool needs_title = co_await std::move(flags);
  if (!needs_title) co_return;
  auto take = try_permit(t->ai_queue);
  std::optional<AiTaskPermit> permit = co_await std::move(take);
  if (!permit) co_return;
  auto job = db_title_job(t->db, std::move(session_id), std::move(*permit), t->ai_events,
                          TitleJobVoice::AutoTrigger, t->ai_queue.children);
  co_await spawn_job(std::move(job));
}

// The session's count is already recorded by now, so after a refused permit the next attempt comes
// only with the gate's next pass.
asio::awaitable<void> start_memory(AutoTrigger* t, std::string session_id) {
  auto take = try_permit(t->ai_queue);
  std::optional<AiTaskPermit> permit = co_await std::move(take);
  if (!permit) co_return;
  auto job =
      memory_extraction_task(t->db, t->ai_events, std::move(session_id), false, std::move(*permit),
                             default_memory_tools(t->ai_queue.children), JobStarter::AutoTrigger);
  co_await spawn_job(std::move(job));
}

asio::awaitable<void> start_skills(AutoTrigger* t, std::string session_id) {
  auto take = try_permit(t->ai_queue);
  std::optional<AiTaskPermit> permit = co_await std::move(take);
  if (!permit) co_return;
  auto job =
      skill_extraction_task(t->db, t->ai_events, std::move(session_id), false, std::move(*permit),
                            default_skill_tools(t->ai_queue.children), JobStarter::AutoTrigger);
  co_await spawn_job(std::move(job));
}

}  // namespace

// The pass history starts empty, so a session's first call with 10 or more messages passes the
// gate whatever an earlier trigger had recorded.
AutoTrigger new_auto_trigger(std::filesystem::path config_path, std::shared_ptr<db::Database> db,
                             AiEventSink ai_events, AiTaskQueue ai_queue) {
  return AutoTrigger{
      std::move(config_path), std::move(db), std::move(ai_events), std::move(ai_queue), {}};
}

// With nothing recorded (0), 9 messages fail and 10 pass. After a pass at 10, a count of 59 is 49
// further and fails, 60 is 50 further and passes. After a pass at 60, a count of 40 wraps to a
// huge difference and passes, while 5 already fails the first test.
bool memory_skill_gate_passes(std::uint64_t recorded, std::uint64_t message_count) {
  if (message_count < kExtractionThreshold) return false;
  return recorded < kExtractionThreshold || message_count - recorded >= kExtractionStep;
}

// The trigger must outlive the coroutine, which uses it again after suspensions. An unreadable
// configuration or inactive AI ends the call before anything is recorded, so the next call has the
// same chance.
asio::awaitable<void> auto_trigger_session(AutoTrigger* t, std::string session_id,
                                           std::uint64_t message_count) {
  std::optional<config::Config> config;
  try {
    auto load = load_config_blocking(t->config_path);
    config = co_await std::move(load);
  } catch (const base::ServiceError& e) {
    base::log_debug(kTarget, "Auto-trigger: failed to read config: {}", e.message());
    co_return;
  }
  if (!ai_active(*config)) co_return;
  const config::AiConfig& ai = config->ai;

  // Decided apart from the gate below: a session that passed the gate at 10 is not due there again
  // until 60, yet its title can start at 25.
  if (ai.title_generation) {
    auto title = maybe_start_title(t, session_id, message_count);
    co_await std::move(title);
  }

  auto found = t->last_triggered.find(session_id);
  const std::uint64_t recorded = found == t->last_triggered.end() ? 0 : found->second;
  if (!memory_skill_gate_passes(recorded, message_count)) co_return;
  // Recorded before the switches and permits are looked at: a pass at 10 counts even if neither
  // job starts.
  t->last_triggered.insert_or_assign(session_id, message_count);

  const bool db_storage = config->storage == config::StorageBackend::Db;
  if (ai.memory_extraction && db_storage) {
    auto memory = start_memory(t, session_id);
    co_await std::move(memory);
  }
  if (ai.skills_discovery && db_storage) {
    auto skills = start_skills(t, session_id);
    co_await std::move(skills);
  }
}

// The shared_ptr parameter keeps the mutex and the trigger alive during the waits. The guard also
// spans the waits for permits, so a second call, for whatever session, touches last_triggered only
// after the first has ended.
asio::awaitable<void> auto_trigger_session_locked(std::shared_ptr<SharedAutoTrigger> shared,
                                                  std::string session_id,
                                                  std::uint64_t message_count) {
  auto lock = shared->mutex.lock();
  runtime::AsyncMutex::Guard guard = co_await std::move(lock);
  auto call = auto_trigger_session(&shared->trigger, std::move(session_id), message_count);
  co_await std::move(call);
}

// The after-parse hand-over.
namespace {

constexpr const char* kWatcherTarget = "ormelk::watcher";
constexpr std::uint64_t kEphemeralTitleThreshold = 49;

std::string short_id(const std::string& session_id) {
  return std::string(base::cut_chars(session_id, 8));
}

}  // namespace

boost::asio::awaitable<void> auto_trigger_after_parse(SharedAfterParseContext context,
                                                      std::string session_id,
                                                      std::uint64_t message_count) {
  if (!context->auto_trigger) co_return;
  auto call =
      auto_trigger_session_locked(context->auto_trigger, std::move(session_id), message_count);
  co_await std::move(call);
}

boost::asio::awaitable<void> trigger_ephemeral_title(SharedAfterParseContext context,
                                                     std::string session_id,
                                                     std::uint64_t message_count) {
  if (message_count < kEphemeralTitleThreshold) co_return;
  const auto* in_memory = context->store ? context->store->in_memory() : nullptr;
  if (!in_memory) co_return;
  // A shared_ptr of its own keeps the in-memory store alive across the suspensions below and
  // inside the blocking read.
  std::shared_ptr<ephemeral::EphemeralStore> store = *in_memory;
  if (store->is_ephemeral_title_generated(session_id)) co_return;

  std::optional<config::Config> config;
  try {
    auto load = load_config_blocking(context->config_path);
    config = co_await std::move(load);
  } catch (const base::ServiceError& e) {
    base::log_debug(kWatcherTarget, "Ephemeral title: config read failed: {}", e.message());
    co_return;
  }
  if (!config->ai.provider || !config->ai.title_generation) {
    base::log_debug(kWatcherTarget, "Ephemeral title: AI not active or title feature disabled");
    co_return;
  }

  // The transcript file is read on the blocking pool.
  auto read_job = [store, id = session_id] { return store->ephemeral_user_messages(id); };
  std::optional<std::string> text = co_await runtime::run_blocking(std::move(read_job));
  // This exit leaves the session unmarked, as do a failed configuration read and a refused permit,
  // so a later parse can try again.
  if (!text) {
    base::log_debug(kWatcherTarget, "Ephemeral title: no user messages found for {}",
                    short_id(session_id));
    co_return;
  }
  base::log_info(kWatcherTarget, "Ephemeral title: triggering for {} ({} chars)",
                 short_id(session_id), text->size());

  std::optional<AiTaskPermit> permit;
  try {
    auto take = acquire_ai_permit(context->ai_queue);
    permit = co_await std::move(take);
  } catch (const base::ServiceError&) {
    co_return;
  }
  // Marked before the job starts: later parses start no second job, whether
  // this one succeeds or fails.
  store->mark_ephemeral_title_generated(session_id);
  auto job =
      ephemeral_title_job(store, std::move(session_id), std::move(*text), std::move(*permit),
                          context->ai_events, TitleJobVoice::Watcher, context->ai_queue.children);
  co_await spawn_job(std::move(job));
}

// Needs a context with a non-null store. The store is tested before the context is moved into the
// chosen coroutine.
boost::asio::awaitable<void> trigger_ai_after_parse(SharedAfterParseContext context,
                                                    std::string session_id,
                                                    std::uint64_t message_count) {
  if (context->store->database()) {
    auto task = auto_trigger_after_parse(std::move(context), std::move(session_id), message_count);
    co_await std::move(task);
  } else {
    auto task = trigger_ephemeral_title(std::move(context), std::move(session_id), message_count);
    co_await std::move(task);
  }
}

}  // namespace ormelk::ai
