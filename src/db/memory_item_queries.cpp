/*
 * Turns memory filters and changes into SQLite statements and turns the rows they give into JSON
 * items. The single read and the list select the same twelve columns in the same order, because
 * memory_item_json reads both by position. A list request passes through list_sql, which writes
 * the placeholders, then bind_list, which fills them, then a stepping loop that hands items to the
 * visitor. Values reach SQLite as bound parameters; the assembled text is made of fixed pieces.
 */
#include "db/memory_item_queries.hpp"

#include <cmath>

#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {

using nlohmann::json;

constexpr const char* kItemById =
    "SELECT id, project_id, session_id, memory_type, title, content,\n"
    "                        context, tags, confidence, is_validated, state, extracted_at\n"
    "                 FROM memories WHERE id = ?";
constexpr const char* kMarkRemoved = "UPDATE memories SET state = 'removed' WHERE id = ?";
constexpr const char* kListSelect =
    "SELECT id, project_id, session_id, memory_type, title, content,\n"
    "       context, tags, confidence, is_validated, state, extracted_at\n"
    "FROM memories\n"
    "WHERE ";

json number_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Writes one placeholder per value in the order bind_list fills them, so a condition added here
// needs its bind at the same place there. With project_id, two memory_types and a window, the
// project is parameter 1, the types are 2 and 3, the limit 4 and the offset 5.
std::string list_sql(const MemoryListFilter& f, bool windowed) {
  std::string sql = kListSelect;
  // A condition that is true for any row lets each optional filter start with " AND" without
  // knowing whether it is the first.
  sql += "1=1";
  if (f.project_id) sql += " AND project_id = ?";
  if (f.session_id) sql += " AND session_id = ?";
  // A non-empty list wins over the single memory_type, which is then ignored. An empty list means
  // no restriction by list, not a match on nothing.
  if (!f.memory_types.empty()) {
    sql += " AND memory_type IN (";
    for (std::size_t i = 0; i < f.memory_types.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ')';
  } else if (f.memory_type) {
    sql += " AND memory_type = ?";
  }
  if (f.state) sql += " AND state = ?";
  if (f.min_confidence) sql += " AND confidence >= ?";
  if (f.validated_only) sql += " AND is_validated = 1";
  // Added whatever the filter says, so asking for state "removed" gives an empty list.
  sql += " AND state != 'removed'\nORDER BY ";
  sql += f.sort_by_extracted_at ? "extracted_at" : "confidence";
  sql += f.ascending ? " ASC" : " DESC";
  if (windowed) sql += "\nLIMIT ? OFFSET ?";
  return sql;
}

// The text parameters point into `f` without a copy, so the filter must stay alive and unchanged
// until the statement has been stepped for the last time.
void bind_list(SQLite::Statement& s, const MemoryListFilter& f, std::optional<RowWindow> window) {
  int at = 1;
  if (f.project_id) s.bindNoCopy(at++, *f.project_id);
  if (f.session_id) s.bindNoCopy(at++, *f.session_id);
  if (!f.memory_types.empty()) {
    for (const std::string& type : f.memory_types) s.bindNoCopy(at++, type);
  } else if (f.memory_type) {
    s.bindNoCopy(at++, *f.memory_type);
  }
  if (f.state) s.bindNoCopy(at++, *f.state);
  if (f.min_confidence) s.bind(at++, *f.min_confidence);
  if (window) {
    s.bind(at++, static_cast<std::int64_t>(window->limit));
    s.bind(at++, static_cast<std::int64_t>(window->offset));
  }
}

}  // namespace

json memory_item_json(const SQLite::Statement& row) {
  json item = json::object();
  item["id"] = column_int64(row, 0);
  item["project_id"] = column_text(row, 1);
  item["session_id"] = column_text(row, 2);
  item["memory_type"] = column_text(row, 3);
  item["title"] = column_text(row, 4);
  item["content"] = column_text(row, 5);
  const auto context = column_optional_text(row, 6);
  item["context"] = context ? json(*context) : json(nullptr);
  item["tags"] = column_text(row, 7);
  item["confidence"] = number_or_null(column_real(row, 8));
  item["is_validated"] = column_int64(row, 9) != 0;
  item["state"] = column_text(row, 10);
  item["extracted_at"] = column_text(row, 11);
  return item;
}

std::optional<json> load_memory_item(SQLite::Database& connection, std::int64_t id) {
  return sqlite_guarded([&]() -> std::optional<json> {
    SQLite::Statement statement(connection, kItemById);
    statement.bind(1, static_cast<std::int64_t>(id));
    if (!statement.executeStep()) return std::nullopt;
    return memory_item_json(statement);
  });
}

std::int64_t update_memory_fields(SQLite::Database& connection, std::int64_t id,
                                  const MemoryChanges& changes) {
  std::string sets;
  // Puts the comma before all clauses but the first: state and is_validated give "state = ?,
  // is_validated = ?", which makes the id parameter 3. With no change set, the statement would
  // have an empty SET list and fail to prepare.
  auto add = [&sets](const char* clause) {
    if (!sets.empty()) sets += ", ";
    sets += clause;
  };
  if (changes.state) add("state = ?");
  if (changes.confidence) add("confidence = ?");
  if (changes.is_validated) add("is_validated = ?");
  return sqlite_guarded([&] {
    SQLite::Statement statement(connection, "UPDATE memories SET " + sets + " WHERE id = ?");
    int at = 1;
    if (changes.state) statement.bindNoCopy(at++, *changes.state);
    if (changes.confidence) statement.bind(at++, *changes.confidence);
    if (changes.is_validated) statement.bind(at++, *changes.is_validated ? 1 : 0);
    statement.bind(at, static_cast<std::int64_t>(id));
    return static_cast<std::int64_t>(statement.exec());
  });
}

std::int64_t mark_memory_removed(SQLite::Database& connection, std::int64_t id) {
  return sqlite_guarded([&] {
    SQLite::Statement statement(connection, kMarkRemoved);
    statement.bind(1, static_cast<std::int64_t>(id));
    // SQLite counts a matched row as changed even when the value stays the same, so removing an
    // already removed memory still gives 1.
    return static_cast<std::int64_t>(statement.exec());
  });
}

void visit_memory_list(SQLite::Database& connection, const MemoryListFilter& filter,
                       std::optional<RowWindow> window,
                       const std::function<bool(json item)>& visit) {
  sqlite_guarded([&] {
    SQLite::Statement statement(connection, list_sql(filter, window.has_value()));
    bind_list(statement, filter, window);
    while (statement.executeStep()) {
      // Declared outside the try so that `visit` runs after it: a ServiceError thrown by the
      // visitor ends the walk instead of passing for an unreadable row. A row skipped here has
      // already used up one place of the LIMIT, so a window can deliver fewer items than its
      // limit.
      std::optional<json> item;
      try {
        item = memory_item_json(statement);
      } catch (const base::ServiceError&) {
        continue;  // a row that does not read as an item is left out
      }
      if (!visit(std::move(*item))) return;
    }
  });
}

}  // namespace ormelk::db
