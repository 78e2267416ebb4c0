// What the memory statements of this folder share: the kind clause and the
// reading of memory rows. Private to src/search.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <string>
#include <string_view>
#include <vector>

#include "search/memory_record.hpp"
#include "search/memory_search.hpp"

namespace ormelk::search {

// Appends "?, ?, …" (`count` placeholders).
void append_placeholders(std::string& sql, std::size_t count);

// Appends " AND m.memory_type IN (?, …)" for `count` kinds; nothing for 0.
void append_kind_clause(std::string& sql, std::size_t count);

// Binds the stored names of `types` from parameter `first` on.
void bind_kinds(SQLite::Statement& statement, int first, MemoryTypes types);

// How a first step that fails with SQLITE_ERROR reads: as no rows (a
// full-text expression the engine rejects) or as a failure.
enum class RejectedMatch { Empty, Fail };

// Steps through every row, mapping each with memory_from_row and skipping
// rows that do not map. A failing step throws with `step_prefix`, except
// as `rejected` says for the first one.
std::vector<Memory> read_memory_rows(SQLite::Statement& statement, std::string_view step_prefix,
                                     RejectedMatch rejected);

}  // namespace ormelk::search
