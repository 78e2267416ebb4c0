// Memory ranking of one project: reads a batch of memories, decides their
// state changes by the ranking rules and writes them.
//
// Used on request by the ranking route and periodically by the scheduler.
// A change is written only while the memory is still in the state that was
// read, so a memory set to another state between the read and the write
// (removed by a user, say) keeps it; such a change is not counted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ai/memories/ranking_rules.hpp"
#include "db/database.hpp"

namespace ormelk::ai {

using RankingOutcome = std::variant<RankingResult, std::string>;

// The two halves of a run, each under its own lock of the writer: the
// project's newest `batch_size` memories not removed, with their times read
// against `now`; and the writes of decided transitions, in order, giving
// those that changed a row.
std::variant<std::vector<MemoryStateRow>, std::string> read_ranking_rows(
    const db::Database& db, const std::string& project_id, std::int64_t batch_size,
    base::UtcTime now);
std::variant<std::vector<StateTransition>, std::string> apply_transitions(
    const db::Database& db, std::vector<StateTransition> decided);

// One run, blocking (only on a pool thread). Locks the writer for the read
// and again for the writes, never while scoring. Errors: "Failed to prepare
// query: {}", "Failed to query memories: {}", "Failed to update memory {}:
// {}" (the run stops there; earlier writes stay).
RankingOutcome refresh_memory_states(const db::Database& db, const std::string& project_id,
                                     std::int64_t batch_size);

// refresh_memory_states on the blocking pool. The batch size keeps its 64
// bits: above the signed range it reads as a negative limit, that is all
// rows. A fault of the job reaches the caller as its exception.
boost::asio::awaitable<RankingOutcome> rank_project_job(std::shared_ptr<db::Database> db,
                                                        std::string project_id,
                                                        std::uint64_t batch_size);

}  // namespace ormelk::ai
