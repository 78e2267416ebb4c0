/*
 * Builds one SQL text from a MessageSearch, runs it against the full-text index and turns each row
 * into a JSON hit. Only the expression and the optional project id are bound, so the placeholders
 * search_sql appends must keep the order in which search_session_messages binds them. hit_json
 * reads the columns of kSelect by position, so a change to that list has to be made in both
 * places.
 */
#include "db/message_search_queries.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cmath>

#include "base/query_bound.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {

using nlohmann::json;

constexpr const char* kSelect =
    "SELECT m.session_id, s.title, s.file_path, m.sequence_num, m.content_preview,\n"
    "                            m.role, m.timestamp, m.tool_name, m.tool_type, m.has_code,\n"
    "                            m.byte_offset, m.byte_length, bm25(session_messages_fts) as "
    "score\n"
    "                     FROM session_messages_fts fts\n"
    "                     JOIN session_messages m ON m.id = fts.rowid\n"
    "                     JOIN sessions s ON s.id = m.session_id\n"
    "                     WHERE session_messages_fts MATCH ?";

// The role is only compared with fixed words and never enters the SQL; an unknown role adds no
// filter.
std::string search_sql(const MessageSearch& search) {
  std::string sql = kSelect;
  if (search.project_id) sql += " AND s.project_id = ?";
  sql += " AND m.role != 'system'";
  // NULL != 'use' is NULL, which WHERE treats as false, so plain messages need the explicit IS
  // NULL test to stay in.
  sql +=
      " AND (m.tool_type IS NULL OR m.tool_type != 'use' OR m.tool_name NOT IN ('Write', "
      "'Edit'))";
  if (search.role == "tool") {
    sql += " AND m.tool_type IS NOT NULL";
  } else if (search.role == "user") {
    sql += " AND m.role = 'user' AND m.tool_type IS NULL";
  } else if (search.role == "assistant") {
    sql += " AND m.role = 'assistant' AND m.tool_type IS NULL";
  }
  if (search.has_code) sql += " AND m.has_code = 1";
  // bm25 gives better matches smaller (more negative) values, so ascending order puts the best
  // first.
  sql += "\n                     ORDER BY score\n                     LIMIT ";
  sql += std::to_string(search.limit);
  return sql;
}

json optional_text(const SQLite::Statement& row, int index) {
  auto value = column_optional_text(row, index);
  return value ? json(std::move(*value)) : json(nullptr);
}

json hit_json(const SQLite::Statement& row) {
  const double score = column_real(row, 12);
  const double relevance = 1.0 / (std::fabs(score) + 1.0);
  json hit = json::object();
  hit["session_id"] = column_text(row, 0);
  hit["session_title"] = optional_text(row, 1);
  hit["session_file_path"] = column_text(row, 2);
  hit["line_number"] = column_int64(row, 3);
  hit["preview"] = column_optional_text(row, 4).value_or("");
  hit["role"] = column_text(row, 5);
  hit["timestamp"] = column_text(row, 6);
  hit["tool_name"] = optional_text(row, 7);
  hit["tool_type"] = optional_text(row, 8);
  hit["has_code"] = column_int64(row, 9) != 0;
  hit["byte_offset"] = column_int64(row, 10);
  hit["byte_length"] = column_int64(row, 11);
  // JSON has no NaN, so a NaN score ends as null; an infinite one gives 0, which is finite.
  hit["relevance_score"] = std::isfinite(relevance) ? json(relevance) : json(nullptr);
  return hit;
}

// Steps once; false at the end. A full-text expression the engine rejects
// fails the first step with SQLITE_ERROR, which reads as no rows.
bool step(SQLite::Statement& statement, bool first) {
  try {
    return statement.executeStep();
  } catch (const SQLite::Exception& error) {
    // The low byte is the primary code, so extended forms count too: 513 & 0xff is 1,
    // SQLITE_ERROR. After the first step the error is rethrown, or a partial list would pass for a
    // full one.
    if (first && (error.getErrorCode() & 0xff) == SQLITE_ERROR) return false;
    throw;
  }
}

}  // namespace

std::vector<json> search_session_messages(SQLite::Database& connection,
                                          const MessageSearch& search) {
  return sqlite_guarded([&] {
    SQLite::Statement statement(connection, search_sql(search));
    // bindNoCopy keeps only a pointer, so this string must live until the last step.
    const std::string query(base::bound_query(search.query));
    statement.bindNoCopy(1, query);
    if (search.project_id) statement.bindNoCopy(2, *search.project_id);
    std::vector<json> hits;
    for (bool first = true; step(statement, first); first = false) {
      try {
        hits.push_back(hit_json(statement));
      } catch (const base::ServiceError&) {
        // a row that does not read is left out
      }
    }
    return hits;
  });
}

}  // namespace ormelk::db
