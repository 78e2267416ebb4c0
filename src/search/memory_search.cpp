#include "search/memory_search.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/query_bound.hpp"
#include "base/time.hpp"
#include "db/busy_wait.hpp"
#include "search/access_flush.hpp"
#include "search/limits.hpp"
#include "search/match_text.hpp"
#include "search/memory_rows.hpp"
#include "search/search_error.hpp"

namespace ormelk::search {
namespace {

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
// The access count is added as a number in the text: it is always one of
// ours, and the statement for one access is the plain "+ 1".
constexpr std::string_view kTouchHead = "UPDATE memories SET access_count = access_count + ";
constexpr std::string_view kTouchTail =
    ", last_accessed_at = ?\n"
    "             WHERE id IN (";
// Ids per UPDATE; more run as several statements in one transaction.
constexpr std::size_t kTouchChunk = 500;

std::string search_sql(MemoryTypes types, std::uint64_t limit) {
  std::string sql;
  sql.append(kSelect).append(kSearchFrom);
  append_kind_clause(sql, types.size());
  sql.append(" ORDER BY bm25(memories_fts) LIMIT ").append(std::to_string(sql_limit(limit)));
  return sql;
}

std::string browse_sql(MemoryTypes types, std::uint64_t limit) {
  std::string sql;
  sql.append(kSelect).append(kBrowseFrom);
  append_kind_clause(sql, types.size());
  sql.append(" ORDER BY m.confidence DESC, m.extracted_at DESC LIMIT ")
      .append(std::to_string(sql_limit(limit)));
  return sql;
}

void touch_chunk(SQLite::Database& connection, const std::string& now, std::int64_t accesses,
                 std::span<const std::int64_t> ids) {
  std::string sql(kTouchHead);
  sql.append(std::to_string(accesses)).append(kTouchTail);
  append_placeholders(sql, ids.size());
  sql += ')';
  SQLite::Statement statement(connection, sql);
  statement.bindNoCopy(1, now);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    statement.bind(static_cast<int>(i) + 2, static_cast<std::int64_t>(ids[i]));
  }
  statement.exec();
}

// Memory ids by the number of accesses to add to each.
using AccessGroups = std::map<std::int64_t, std::vector<std::int64_t>>;

void add_counts(AccessGroups& groups, const AccessCounts& counts) {
  for (const auto& [id, accesses] : counts) groups[accesses].push_back(id);
}

// Every group stamped with one time; a single statement commits by itself,
// more run in one transaction, so all change or none.
void write_accesses(SQLite::Database& connection, const AccessGroups& groups) {
  std::size_t statements = 0;
  for (const auto& group : groups) {
    statements += (group.second.size() + kTouchChunk - 1) / kTouchChunk;
  }
  if (statements == 0) return;
  const std::string now = base::now_rfc3339();
  // The access record is best effort: it never waits long for another
  // process's write, so the answer it follows is not held up.
  db::NoLongBusyWait no_long_wait;
  try {
    if (statements == 1) {
      const auto& [accesses, ids] = *groups.begin();
      touch_chunk(connection, now, accesses, ids);
      return;
    }
    SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
    for (const auto& [accesses, ids] : groups) {
      const std::span<const std::int64_t> all(ids);
      for (std::size_t at = 0; at < all.size(); at += kTouchChunk) {
        touch_chunk(connection, now, accesses,
                    all.subspan(at, std::min(kTouchChunk, all.size() - at)));
      }
    }
    transaction.commit();
  } catch (const std::exception& error) {
    throw_search_error("Failed to track memory access: ", error);
  }
}

std::vector<std::int64_t> distinct(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<Memory> fts_search_memories(SQLite::Database& connection, std::string_view query,
                                        std::string_view project_id, MemoryTypes types,
                                        std::uint64_t limit) {
  const std::string match = fts_match_text(base::bound_query(query));
  const std::string project(project_id);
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
  return read_memory_rows(*statement, "Failed to execute search: ", RejectedMatch::Empty);
}

std::vector<Memory> fts_search_memories(db::SharedConnection& connection, std::string_view query,
                                        std::string_view project_id, MemoryTypes types,
                                        std::uint64_t limit) {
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
  if (ids.empty()) return;
  AccessGroups groups;
  groups.emplace(1, distinct(ids));
  write_accesses(connection, groups);
}

void touch_memories(const db::Database& db, std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  if (queue_for_background_flush(db, ids)) return;
  db::ConnectionGuard guard = db::lock_connection(db);
  // What searches counted meanwhile goes along with this write.
  AccessCounts counts = take_pending_accesses(db);
  for (const std::int64_t id : distinct(ids)) ++counts[id];
  write_access_counts(guard.connection(), counts);
}

bool queue_accesses(const db::Database& db, std::span<const std::int64_t> ids) {
  if (ids.empty()) return false;
  const std::vector<std::int64_t> once = distinct(ids);
  db::PendingAccesses& pending = db.pending_accesses;
  std::lock_guard lock(pending.mutex);
  for (const std::int64_t id : once) ++pending.counts[id];
  if (pending.flushing) return false;
  pending.flushing = true;
  return true;
}

AccessCounts take_queued_accesses(const db::Database& db) {
  db::PendingAccesses& pending = db.pending_accesses;
  AccessCounts counts;
  std::lock_guard lock(pending.mutex);
  counts.swap(pending.counts);
  if (counts.empty()) {
    pending.flushing = false;
    pending.flush_ended.notify_all();
  }
  return counts;
}

AccessCounts take_pending_accesses(const db::Database& db) {
  AccessCounts counts;
  std::lock_guard lock(db.pending_accesses.mutex);
  counts.swap(db.pending_accesses.counts);
  return counts;
}

void write_access_counts(SQLite::Database& connection, const AccessCounts& counts) {
  AccessGroups groups;
  add_counts(groups, counts);
  write_accesses(connection, groups);
}

}  // namespace ormelk::search
