#include "ai/auto_trigger.hpp"

#include <utility>

#include "ai/feature_gate.hpp"
#include "ai/memory_job.hpp"
#include "ai/title.hpp"
#include "ai/title_job.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "ormelk::ai::auto_trigger";

constexpr std::uint64_t kTitleThreshold = 25;
constexpr std::uint64_t kExtractionThreshold = 10;
constexpr std::uint64_t kExtractionStep = 50;

// A permit, or nothing when the queue has been closed.
asio::awaitable<std::optional<AiTaskPermit>> try_permit(AiTaskQueue queue) {
  try {
    co_return co_await acquire_ai_permit(std::move(queue));
  } catch (const base::ServiceError&) {
    co_return std::nullopt;
  }
}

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
                          TitleJobVoice::AutoTrigger);
  co_await spawn_job(std::move(job));
}

asio::awaitable<void> start_memory(AutoTrigger* t, std::string session_id) {
  auto take = try_permit(t->ai_queue);
  std::optional<AiTaskPermit> permit = co_await std::move(take);
  if (!permit) co_return;
  auto job = auto_memory_task(t->db, t->ai_events, std::move(session_id), std::move(*permit),
                              default_memory_tools());
  co_await spawn_job(std::move(job));
}

// Skill discovery is the job of its own issue. Until auto_skill_task exists,
// this call site shows the gate's decision in the log and starts nothing (no
// permit is taken).
void start_auto_skill_job(const std::string& session_id, std::uint64_t message_count) {
  base::log_info(kTarget, "Auto-trigger: skill extraction due for {} at {} messages (not built)",
                 short_session_id(session_id), message_count);
}

}  // namespace

AutoTrigger new_auto_trigger(std::filesystem::path config_path, std::shared_ptr<db::Database> db,
                             AiEventSink ai_events, AiTaskQueue ai_queue) {
  return AutoTrigger{
      std::move(config_path), std::move(db), std::move(ai_events), std::move(ai_queue), {}};
}

bool memory_skill_gate_passes(std::uint64_t recorded, std::uint64_t message_count) {
  if (message_count < kExtractionThreshold) return false;
  return recorded < kExtractionThreshold || message_count - recorded >= kExtractionStep;
}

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

  if (ai.title_generation) {
    auto title = maybe_start_title(t, session_id, message_count);
    co_await std::move(title);
  }

  auto found = t->last_triggered.find(session_id);
  const std::uint64_t recorded = found == t->last_triggered.end() ? 0 : found->second;
  if (!memory_skill_gate_passes(recorded, message_count)) co_return;
  t->last_triggered.insert_or_assign(session_id, message_count);

  const bool db_storage = config->storage == config::StorageBackend::Db;
  if (ai.memory_extraction && db_storage) {
    auto memory = start_memory(t, session_id);
    co_await std::move(memory);
  }
  if (ai.skills_discovery && db_storage) start_auto_skill_job(session_id, message_count);
}

asio::awaitable<void> auto_trigger_session_locked(std::shared_ptr<SharedAutoTrigger> shared,
                                                  std::string session_id,
                                                  std::uint64_t message_count) {
  auto lock = shared->mutex.lock();
  runtime::AsyncMutex::Guard guard = co_await std::move(lock);
  auto call = auto_trigger_session(&shared->trigger, std::move(session_id), message_count);
  co_await std::move(call);
}

}  // namespace ormelk::ai
