// The memory and session reads of the context answers: a project's best
// memories of one kind, its most recent sessions, the memories of given
// sessions and its high-state memories.
//
// Each runs synchronously on the writer connection and locks it itself for
// its own statement (callers must not hold it). Rows that do not map to a
// Memory (or an id that is not text) are skipped, and a failure while
// stepping ends the list with the rows read so far, both without a message.
// Failures to prepare or bind throw ServiceError (Database) whose detail()
// is the text named below.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "search/memory_record.hpp"

namespace ormelk::context {

using search::Memory;
using search::MemoryType;

// The project's memories of `type` not in state "removed", highest
// confidence first, then the latest extracted_at, at most `limit`. Any
// failure throws with SQLite's own message.
std::vector<Memory> memories_by_type(db::SharedConnection& connection, std::string_view project_id,
                                     MemoryType type, std::uint64_t limit);

// The ids of the project's most recently created sessions (largest
// created_at first), at most `count`. Failure texts: "Failed to prepare
// query: {}", "Failed to query sessions: {}".
std::vector<std::string> recent_session_ids(db::SharedConnection& connection,
                                            std::string_view project_id, std::uint64_t count);

// The memories of the given sessions not in state "removed", newest
// extracted_at first over all of them, at most `limit`. Any number of ids
// (they travel as one JSON array, not one parameter each). Failure texts:
// "Failed to prepare query: {}", "Failed to execute query: {}".
std::vector<Memory> memories_of_sessions(const db::Database& db,
                                         std::span<const std::string> session_ids,
                                         std::uint64_t limit);

// The project's memories in state "high", highest confidence first, then
// the latest extracted_at, at most 20. Failure texts: "Failed to prepare
// query: {}", "Failed to execute query: {}".
std::vector<Memory> high_state_memories(db::SharedConnection& connection,
                                        std::string_view project_id);

// The ids of the lists' memories, list after list, in order.
std::vector<std::int64_t> memory_ids(std::initializer_list<const std::vector<Memory>*> lists);

}  // namespace ormelk::context
