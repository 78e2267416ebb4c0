// The statements of the periodic maintenance: the project list, the rows
// the duplicate clean-up compares, the memories that still lack a vector,
// the retirement of duplicate memories and the WAL checkpoint.
//
// They run on the writer connection the caller holds. Failures come back as
// the message texts the maintenance tasks report, not as exceptions, except
// where a function says it throws.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/embedding_queries.hpp"

namespace ormelk::db {

// Every project id in the order SQLite returns them. A row whose id is no
// text is passed over; a failing step ends the list. Error: SQLite's message
// when the statement cannot be prepared.
std::variant<std::vector<std::string>, std::string> list_project_ids(SQLite::Database& connection);

// One record compared by the duplicate clean-up: a memory's id, title and
// content, or a skill's id, name and description.
struct CleanupRow {
  std::int64_t id = 0;
  std::string first;
  std::string second;
};

// Runs `sql` (a constant statement with the project id and a limit as its
// parameters, giving id, text, text) and reads its rows. Rows that do not
// convert are passed over; a failing step after the first ends the rows.
// Errors: "Failed to prepare query: {}", `query_failure` + SQLite's message.
std::variant<std::vector<CleanupRow>, std::string> read_cleanup_rows(
    SQLite::Database& connection, const char* sql, const std::string& project_id,
    std::int64_t limit, std::string_view query_failure);

// The project's oldest `limit` memories not in state 'removed' (oldest
// extracted_at first; a negative limit means all). Rows that do not convert
// are passed over; a failing step ends the rows. Errors: "Failed to prepare
// query: {}", "Failed to query memories: {}".
std::variant<std::vector<CleanupRow>, std::string> read_memory_cleanup_rows(
    SQLite::Database& connection, const std::string& project_id, std::int64_t limit);

// Sets each memory of `ids` to 'removed', in order, with one prepared
// statement. Stops at the first failure: "Failed to remove duplicate {}: {}"
// (earlier removals stay).
std::optional<std::string> retire_duplicate_memories(SQLite::Database& connection,
                                                     const std::vector<std::int64_t>& ids);

// At most `limit` memories of the project, not 'removed', without a row in
// memory_embeddings, in the order SQLite returns them. Rows that do not
// convert are passed over; a failing step ends the rows. Errors: "Failed to
// prepare query: {}", "Failed to query memories: {}".
std::variant<std::vector<MemoryToEmbed>, std::string> read_project_memories_without_embeddings(
    SQLite::Database& connection, const std::string& project_id, std::int64_t limit);

// "PRAGMA wal_checkpoint(PASSIVE)", stepped once. Throws SQLite::Exception.
void passive_wal_checkpoint(SQLite::Database& connection);

}  // namespace ormelk::db
