/*
 * Picks up sessions whose AI work is still pending and passes them to the automatic triggering one
 * at a time. The rows are queried through run_db_blocking; trigger_line then decides for each row
 * whether it is worth triggering and what the log says.
 */
#include "app/ai_recovery.hpp"

#include <utility>

#include "ai/auto_trigger.hpp"
#include "ai/feature_gate.hpp"
#include "ai/job_events.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/ai_queries.hpp"
#include "db/blocking.hpp"

namespace ormelk::app {
namespace {

constexpr const char* kTarget = "ormelk";

// The line for a row, or nothing when none of its needs is switched on.
std::optional<std::string> trigger_line(const db::PendingAiSessionRow& row,
                                        const config::Config& config) {
  const config::AiConfig& ai = config.ai;
  const bool db_storage = config.storage != config::StorageBackend::Ephemeral;
  const std::string id = ai::short_session_id(row.id);
  // The first need that is switched on names the line, in the order title, memory, skills. A row
  // lacking title and memory with title_generation off logs the memory line. Memory and skills
  // also require storage other than Ephemeral.
  if (row.needs_title && ai.title_generation) return "AI recovery: triggering title for " + id;
  if (row.needs_memory && ai.memory_extraction && db_storage) {
    return "AI recovery: triggering memory extraction for " + id;
  }
  if (row.needs_skills && ai.skills_discovery && db_storage) {
    return "AI recovery: triggering skill extraction for " + id;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> recover_pending_ai_work(RecoveryInputs in) {
  if (!in.db || !ai::ai_active(in.config)) co_return;
  std::vector<db::PendingAiSessionRow> rows;
  try {
    auto job = [](SQLite::Database& c) { return db::query_pending_ai_sessions(c); };
    rows = co_await db::run_db_blocking(*in.db, std::move(job));
  } catch (const base::ServiceError& e) {
    base::log_warn(kTarget, "Failed to query pending AI sessions: {}", e.detail());
    co_return;
  }
  if (rows.empty()) co_return;
  base::log_info(kTarget, "AI recovery: found {} session(s) needing AI processing", rows.size());

  ai::AutoTrigger trigger =
      ai::new_auto_trigger(in.config_path, in.db, std::move(in.ai_events), in.ai_queue);
  for (const auto& row : rows) {
    std::optional<std::string> line = trigger_line(row, in.config);
    // A row without a line is skipped altogether, not just left out of the log.
    if (!line) continue;
    base::log_info(kTarget, "{}", *line);
    auto call = ai::auto_trigger_session(&trigger, row.id, row.message_count);
    // Awaited inside the loop, so the next session waits for this call, and the local trigger
    // outlives the pointer given to it.
    co_await std::move(call);
  }
}

}  // namespace ormelk::app
