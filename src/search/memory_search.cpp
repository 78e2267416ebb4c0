/*
 * Runs the project search, the project browse and the search across projects as SQL statements,
 * and passes access counts on to the db layer. Each reading function on an open connection builds
 * its SQL text, prepares it, binds the parameters in textual order and hands the statement to
 * read_memory_rows, which copies the rows out before the statement dies. The SharedConnection
 * overloads lock and then call the overload on the open connection, so the statement logic exists
 * once.
 */
#include "search/memory_search.hpp"

#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <vector>

#include "base/query_bound.hpp"
#include "db/access_queue.hpp"
#include "search/limits.hpp"
#include "search/match_text.hpp"
#include "search/memory_rows.hpp"
#include "search/search_error.hpp"

namespace ormelk::search {
namespace {

// The column order is the one memory_from_row reads by position, and so must match kMemoryColumns.
constexpr std::string_view kSelect =
    "SELECT m.id, m.project_id, m.session_id, m.memory_type, m.title, m.content,\n"
    "                    m.context, m.tags, m.confidence, m.is_validated, m.extracted_at, "
    "m.file_reference, m.state\n";
constexpr std::string_view kSearchFrom =
    "             FROM memories m\n"
    "             JOIN memories_fts ON m.id = memories_fts.rowid\n"
    "             WHERE memories_fts MATCH ? AND m.state != 'removed' AND m.project_id = ?";
constexpr std::string_view kBrowseFrom =
    "             FROM memories m\n"
    "             WHERE m.project_id = ? AND m.state != 'removed'";
constexpr std::string_view kSearchAll =
    "SELECT m.id, m.project_id, m.session_id, m.memory_type, m.title, m.content,\n"
    "                        m.context, m.tags, m.confidence, m.is_validated, m.extracted_at,\n"
    "                        m.file_reference, m.state\n"
    "                 FROM memories_fts fts\n"
    "                 JOIN memories m ON m.id = fts.rowid\n"
    "                 WHERE memories_fts MATCH ? AND m.state != 'removed'\n"
    "                 ORDER BY bm25(memories_fts)\n"
    "                 LIMIT ";

std::string search_sql(MemoryTypes types, std::uint64_t limit) {
  std::string sql;
  sql.append(kSelect).append(kSearchFrom);
  // With two kinds the parameters are: 1 the match text, 2 the project, 3 and 4 the kinds.
  append_kind_clause(sql, types.size());
  // bm25 gives a better match a smaller number, so ascending order puts the best first.
  sql.append(" ORDER BY bm25(memories_fts) LIMIT ").append(std::to_string(sql_limit(limit)));
  return sql;
}

std::string browse_sql(MemoryTypes types, std::uint64_t limit) {
  std::string sql;
  sql.append(kSelect).append(kBrowseFrom);
  // There is no match text here, so the project is parameter 1 and the kinds start at 2.
  append_kind_clause(sql, types.size());
  sql.append(" ORDER BY m.confidence DESC, m.extracted_at DESC LIMIT ")
      .append(std::to_string(sql_limit(limit)));
  return sql;
}

}  // namespace

std::vector<Memory> fts_search_memories(SQLite::Database& connection, std::string_view query,
                                        std::string_view project_id, MemoryTypes types,
                                        std::uint64_t limit) {
  // This string and the project are bound without a copy, so they are declared before the
  // statement and outlive it.
  const std::string match = fts_match_text(base::bound_query(query));
  const std::string project(project_id);
  // An optional lets the preparation fail in its own try block, with its own prefix, while the
  // statement lives on for binding and stepping.
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(connection, search_sql(types, limit));
  } catch (const std::exception& error) {
    throw_search_error("Failed to prepare search query: ", error);
  }
  try {
    statement->bindNoCopy(1, match);
    statement->bindNoCopy(2, project);
    bind_kinds(*statement, 3, types);
  } catch (const std::exception& error) {
    throw_search_error("Failed to execute search: ", error);
  }
  // Full-text syntax in the query reaches the engine unescaped, so an expression it rejects, such
  // as one with an unclosed quote, counts as a search without matches.
  return read_memory_rows(*statement, "Failed to execute search: ", RejectedMatch::Empty);
}

std::vector<Memory> fts_search_memories(db::SharedConnection& connection, std::string_view query,
                                        std::string_view project_id, MemoryTypes types,
                                        std::uint64_t limit) {
  // The guard stays alive across the inner call, so the lock covers preparing, binding and
  // stepping.
  db::ConnectionGuard guard = connection.lock();
  return fts_search_memories(guard.connection(), query, project_id, types, limit);
}

std::vector<Memory> browse_memories(SQLite::Database& connection, std::string_view project_id,
                                    MemoryTypes types, std::uint64_t limit) {
  const std::string project(project_id);
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(connection, browse_sql(types, limit));
  } catch (const std::exception& error) {
    throw_search_error("Failed to prepare browse query: ", error);
  }
  try {
    statement->bindNoCopy(1, project);
    bind_kinds(*statement, 2, types);
  } catch (const std::exception& error) {
    throw_search_error("Failed to execute browse query: ", error);
  }
  // A browse has no match expression, so an SQLITE_ERROR on the first step is a real failure.
  return read_memory_rows(*statement, "Failed to execute browse query: ", RejectedMatch::Fail);
}

std::vector<Memory> browse_memories(db::SharedConnection& connection, std::string_view project_id,
                                    MemoryTypes types, std::uint64_t limit) {
  db::ConnectionGuard guard = connection.lock();
  return browse_memories(guard.connection(), project_id, types, limit);
}

std::vector<Memory> fts_search_all_memories(SQLite::Database& connection, std::string_view query,
                                            std::uint64_t limit) {
  const std::string match = fts_match_text(base::bound_query(query));
  std::string sql(kSearchAll);
  sql += std::to_string(sql_limit(limit));
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(connection, sql);
    statement->bindNoCopy(1, match);
  } catch (const std::exception& error) {
    throw_search_error("", error);
  }
  return read_memory_rows(*statement, "", RejectedMatch::Empty);
}

void touch_memories(SQLite::Database& connection, std::span<const std::int64_t> ids) {
  db::AccessCounts counts;  // an id listed twice counts once
  // emplace leaves an existing entry alone: ids 7, 7, 9 give 7 and 9 a count of 1 each.
  for (const std::int64_t id : ids) counts.emplace(id, 1);
  db::write_access_counts(connection, counts);
}

void touch_memories(const db::Database& db, std::span<const std::int64_t> ids) {
  db.access_queue.touch(db, ids);
}

}  // namespace ormelk::search
