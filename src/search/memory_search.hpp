// The full-text search, the browse and the access bookkeeping over the
// memories of one project, shared by the memory routes, the context routes
// and the MCP tools.
//
// All are synchronous (blocking-pool jobs or the MCP thread). The overloads
// on a SharedConnection lock it themselves for their statements: the caller
// must not hold it. The overloads on an SQLite::Database run on a
// connection the caller already holds. Failures throw ServiceError
// (Database) whose detail() is the message text: a fixed prefix and the
// database's message. Rows that do not map to a Memory are skipped.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "search/memory_record.hpp"

namespace ormelk::search {

// An empty kind list means no kind filter.
using MemoryTypes = std::span<const MemoryType>;

// The project's memories not in state "removed" (and of the given kinds)
// that match fts_match_text(base::bound_query(query)) in memories_fts, best bm25 first, at
// most `limit` (clamped to kMaxSqlLimit). A match expression the engine
// rejects at the first step gives an empty list. Failure texts: "Failed to
// prepare search query: {}", "Failed to execute search: {}" (binding or
// stepping).
std::vector<Memory> fts_search_memories(SQLite::Database& connection, std::string_view query,
                                        std::string_view project_id, MemoryTypes types,
                                        std::uint64_t limit);
std::vector<Memory> fts_search_memories(db::SharedConnection& connection, std::string_view query,
                                        std::string_view project_id, MemoryTypes types,
                                        std::uint64_t limit);

// The project's memories not in state "removed" (and of the given kinds),
// highest confidence first, then newest extracted_at, at most `limit`.
// Failure texts: "Failed to prepare browse query: {}", "Failed to execute
// browse query: {}".
std::vector<Memory> browse_memories(SQLite::Database& connection, std::string_view project_id,
                                    MemoryTypes types, std::uint64_t limit);
std::vector<Memory> browse_memories(db::SharedConnection& connection, std::string_view project_id,
                                    MemoryTypes types, std::uint64_t limit);

// The memories of every project, not in state "removed", that match
// fts_match_text(base::bound_query(query)), best bm25 first, at most `limit`. A match
// expression the engine rejects at the first step gives an empty list.
// Failures carry the database's message without a prefix.
std::vector<Memory> fts_search_all_memories(SQLite::Database& connection, std::string_view query,
                                            std::uint64_t limit);

// Counts one access of each memory (an id listed twice counts once) and
// stamps them all with the same current UTC time; ids that do not exist are
// ignored, an empty list does nothing (no lock). All ids change or none.
// Failure text: "Failed to track memory access: {}". Never waits long for
// another process's lock (db/busy_wait.hpp): a busy database is a failure.
// The database form is its access queue's touch (db/access_queue.hpp): it
// locks the writer itself and writes, in the same statements, the accesses
// queued for a flush and not yet taken; while a background flush serves the
// database, it only queues them and takes no lock.
void touch_memories(const db::Database& db, std::span<const std::int64_t> ids);
void touch_memories(SQLite::Database& connection, std::span<const std::int64_t> ids);

}  // namespace ormelk::search
