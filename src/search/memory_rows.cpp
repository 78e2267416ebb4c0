/*
 * Builds the kind filter of a memory statement, binds its values and reads the rows.
 * append_kind_clause and bind_kinds belong together: both must see the same number of kinds, or
 * placeholders and values no longer line up.
 */
#include "search/memory_rows.hpp"

#include <sqlite3.h>

#include "base/error.hpp"
#include "search/search_error.hpp"

namespace ormelk::search {

void append_placeholders(std::string& sql, std::size_t count) {
  sql.reserve(sql.size() + count * 3);
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
}

void append_kind_clause(std::string& sql, std::size_t count) {
  if (count == 0) return;
  sql += " AND m.memory_type IN (";
  append_placeholders(sql, count);
  sql += ')';
}

void bind_kinds(SQLite::Statement& statement, int first, MemoryTypes types) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    // The std::string is a temporary, so this must be the copying bind, not bindNoCopy.
    statement.bind(first + static_cast<int>(i), std::string(model::memory_type_name(types[i])));
  }
}

std::vector<Memory> read_memory_rows(SQLite::Statement& statement, std::string_view step_prefix,
                                     RejectedMatch rejected) {
  std::vector<Memory> out;
  bool first = true;
  while (true) {
    try {
      if (!statement.executeStep()) break;
    } catch (const std::exception& error) {
      // Once a step has succeeded the expression was accepted, so a later SQLITE_ERROR throws even
      // under RejectedMatch::Empty.
      if (first && rejected == RejectedMatch::Empty && primary_sqlite_code(error) == SQLITE_ERROR) {
        return {};
      }
      throw_search_error(step_prefix, error);
    }
    first = false;
    try {
      out.push_back(memory_from_row(statement));
    } catch (const base::ServiceError&) {
      // A row that does not map is left out.
    }
  }
  return out;
}

}  // namespace ormelk::search
