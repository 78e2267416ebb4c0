/*
 * Refreshes the states of a project's memories: reads a batch of rows, decides the transitions
 * from them, writes those back and summarizes the ones that took effect. Reading and writing each
 * take the connection lock for themselves, and the decision is made between them without it.
 * Errors travel as the string alternative of each step's result and end the refresh.
 * rank_project_job is the awaitable entry that moves this blocking work to the pool.
 */
#include "ai/memories/ranking.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "db/memory_ranking_queries.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::ai {
namespace {

MemoryStateRow to_state_row(db::StoredMemoryState stored, base::UtcTime now) {
  MemoryStateRow row;
  row.id = stored.id;
  row.state = std::move(stored.state);
  row.confidence = stored.confidence;
  row.is_validated = stored.is_validated;
  row.access_count = stored.access_count;
  row.extracted_at = ranking_extracted_at(stored.extracted_at, now);
  row.last_accessed_at = ranking_last_accessed_at(stored.last_accessed_at);
  return row;
}

}  // namespace

std::variant<std::vector<MemoryStateRow>, std::string> read_ranking_rows(
    const db::Database& db, const std::string& project_id, std::int64_t batch_size,
    base::UtcTime now) {
  // The guard lives until the function returns, so the connection stays locked through the read
  // and the conversion of the rows.
  auto guard = db::lock_connection(db);
  auto read = db::read_memory_states(guard.connection(), project_id, batch_size);
  if (auto* error = std::get_if<std::string>(&read)) return std::move(*error);
  std::vector<MemoryStateRow> rows;
  for (auto& stored : std::get<std::vector<db::StoredMemoryState>>(read)) {
    rows.push_back(to_state_row(std::move(stored), now));
  }
  return rows;
}

// Returns the transitions whose update reported true. If the second of three reports false, the
// result holds the first and third; a ServiceError returns its text instead of any list.
std::variant<std::vector<StateTransition>, std::string> apply_transitions(
    const db::Database& db, std::vector<StateTransition> decided) {
  std::vector<StateTransition> applied;
  auto guard = db::lock_connection(db);
  for (auto& transition : decided) {
    try {
      // The lock was released after the read, so the state may have changed since. Passing
      // from_state along with to_state ties the update to the state the decision was based on.
      if (db::update_memory_state(guard.connection(), transition.memory_id, transition.to_state,
                                  transition.from_state)) {
        // Moved only after the update has returned, so the handler below can still read memory_id.
        applied.push_back(std::move(transition));
      }
    } catch (const base::ServiceError& error) {
      return fmt::format("Failed to update memory {}: {}", transition.memory_id, error.detail());
    }
  }
  return applied;
}

RankingOutcome refresh_memory_states(const db::Database& db, const std::string& project_id,
                                     std::int64_t batch_size) {
  // One time is used for both the row conversion and the decision, so ages are judged against the
  // same moment.
  const base::UtcTime now = base::utc_now();
  auto read = read_ranking_rows(db, project_id, batch_size, now);
  if (auto* error = std::get_if<std::string>(&read)) return std::move(*error);
  const auto& rows = std::get<std::vector<MemoryStateRow>>(read);
  auto applied = apply_transitions(db, decide_transitions(rows, now));
  if (auto* error = std::get_if<std::string>(&applied)) return std::move(*error);
  // rows.size() is the number of memories read, not of transitions.
  return summarize_ranking(project_id, rows.size(),
                           std::move(std::get<std::vector<StateTransition>>(applied)));
}

boost::asio::awaitable<RankingOutcome> rank_project_job(std::shared_ptr<db::Database> db,
                                                        std::string project_id,
                                                        std::uint64_t batch_size) {
  // The job shares ownership of the database, which keeps it alive while the pool thread waits for
  // the lock and runs the queries. batch_size must fit in a signed 64-bit integer.
  auto job = [db = std::move(db), project_id = std::move(project_id), batch_size]() {
    return refresh_memory_states(*db, project_id, static_cast<std::int64_t>(batch_size));
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace ormelk::ai
