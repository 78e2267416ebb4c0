/*
 * Reads memories and session ids on the writer connection, each query function taking the lock for
 * itself. The memory queries all end in collect, which turns rows into Memory objects and
 * tolerates bad rows and failing steps. Errors before the first step are thrown instead, through
 * throw_prefixed or sqlite_guarded, so a caller can tell a query that never ran from a short list.
 */
#include "context/memory_lists.hpp"

#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "base/error.hpp"
#include "context/failure.hpp"
#include "db/columns.hpp"
#include "search/limits.hpp"

namespace ormelk::context {
namespace {

// This query and the two other memory queries select the same columns in the same order, since all
// their rows go to search::memory_from_row; change the lists together and in step with that
// function.
constexpr const char* kByType =
    "SELECT m.id, m.project_id, m.session_id, m.memory_type, m.title, m.content, m.context, "
    "m.tags, m.confidence, m.is_validated, m.extracted_at, m.file_reference, m.state "
    "FROM memories m "
    "WHERE m.project_id = ? AND m.memory_type = ? AND m.state != 'removed' "
    "ORDER BY m.confidence DESC, m.extracted_at DESC LIMIT ?";
constexpr const char* kRecentSessions =
    "SELECT id FROM sessions WHERE project_id = ? ORDER BY created_at DESC LIMIT ?";
// The ids arrive as one JSON array, so their number is not bound by the
// engine's limit on parameters.
constexpr const char* kOfSessions =
    "SELECT m.id, m.project_id, m.session_id, m.memory_type, m.title, m.content, m.context, "
    "m.tags, m.confidence, m.is_validated, m.extracted_at, m.file_reference, m.state "
    "FROM memories m "
    "WHERE m.session_id IN (SELECT value FROM json_each(?)) AND m.state != 'removed' "
    "ORDER BY m.extracted_at DESC LIMIT ?";
constexpr const char* kHighState =
    "SELECT m.id, m.project_id, m.session_id, m.memory_type, m.title, m.content, m.context, "
    "m.tags, m.confidence, m.is_validated, m.extracted_at, m.file_reference, m.state "
    "FROM memories m "
    "WHERE m.project_id = ? AND m.state = 'high' "
    "ORDER BY m.confidence DESC, m.extracted_at DESC LIMIT ?";
constexpr std::int64_t kHighStateLimit = 20;

std::int64_t limit_value(std::uint64_t limit) {
  // Passes through sql_limit before the cast because SQLite takes a negative LIMIT as no limit,
  // which is what a plain cast of a huge unsigned value would produce.
  return static_cast<std::int64_t>(search::sql_limit(limit));
}

// Every row that maps; a failing step ends the list quietly.
std::vector<Memory> collect(SQLite::Statement& statement) {
  // Two levels of try: a ServiceError from mapping costs only its own row, while any other
  // exception, from the step or the mapping, ends the loop and keeps the rows so far.
  std::vector<Memory> out;
  try {
    while (statement.executeStep()) {
      try {
        out.push_back(search::memory_from_row(statement));
      } catch (const base::ServiceError&) {
        // a row that does not map is left out
      }
    }
  } catch (const std::exception&) {
    // the rows read so far stand
  }
  return out;
}

// Prepares `sql`, binds with `bind` and collects the rows, with the two
// failure prefixes of the context queries.
template <class Bind>
std::vector<Memory> query_memories(SQLite::Database& connection, const char* sql, Bind bind) {
  // An optional lets preparing and binding fail under different prefixes while the statement
  // outlives both try blocks. throw_prefixed does not return, so the statement exists once the
  // first block is passed.
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(connection, sql);
  } catch (const std::exception& error) {
    throw_prefixed("Failed to prepare query: ", error);
  }
  try {
    bind(*statement);
  } catch (const std::exception& error) {
    throw_prefixed("Failed to execute query: ", error);
  }
  return collect(*statement);
}

}  // namespace

std::vector<Memory> memories_by_type(db::SharedConnection& connection, std::string_view project_id,
                                     MemoryType type, std::uint64_t limit) {
  db::ConnectionGuard guard = connection.lock();
  // Only failures to prepare or bind leave through this guard, since collect swallows those of
  // stepping.
  return db::sqlite_guarded([&] {
    SQLite::Statement statement(guard.connection(), kByType);
    statement.bind(1, std::string(project_id));
    statement.bind(2, std::string(model::memory_type_name(type)));
    statement.bind(3, limit_value(limit));
    return collect(statement);
  });
}

std::vector<std::string> recent_session_ids(db::SharedConnection& connection,
                                            std::string_view project_id, std::uint64_t count) {
  // Declared before the statement, so it is destroyed after it: the statement is finalized while
  // the lock is still held.
  db::ConnectionGuard guard = connection.lock();
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(guard.connection(), kRecentSessions);
  } catch (const std::exception& error) {
    throw_prefixed("Failed to prepare query: ", error);
  }
  try {
    statement->bind(1, std::string(project_id));
    statement->bind(2, limit_value(count));
  } catch (const std::exception& error) {
    throw_prefixed("Failed to query sessions: ", error);
  }
  std::vector<std::string> ids;
  try {
    while (statement->executeStep()) {
      try {
        ids.push_back(db::column_text(*statement, 0));
      } catch (const base::ServiceError&) {
        // an id that is not text is passed over
      }
    }
  } catch (const std::exception&) {
    // the ids read so far stand
  }
  return ids;
}

std::vector<Memory> memories_of_sessions(const db::Database& db,
                                         std::span<const std::string> session_ids,
                                         std::uint64_t limit) {
  // The ids "a" and "b" become ["a","b"], which json_each unfolds into rows. The replace handler
  // keeps dump from throwing on invalid UTF-8. No ids give [], which matches no memory.
  const std::string ids =
      nlohmann::json(std::vector<std::string>(session_ids.begin(), session_ids.end()))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  db::ConnectionGuard guard = db::lock_connection(db);
  return query_memories(guard.connection(), kOfSessions, [&](SQLite::Statement& statement) {
    // bindNoCopy makes SQLite read the caller's buffer, so `ids` must stay alive and unchanged
    // until the rows are collected, as it does here.
    statement.bindNoCopy(1, ids);
    statement.bind(2, limit_value(limit));
  });
}

std::vector<Memory> high_state_memories(db::SharedConnection& connection,
                                        std::string_view project_id) {
  // A named string, because the statement reads it without a copy while stepping; a temporary
  // inside the lambda would be gone by then.
  const std::string project(project_id);
  db::ConnectionGuard guard = connection.lock();
  return query_memories(guard.connection(), kHighState, [&](SQLite::Statement& statement) {
    statement.bindNoCopy(1, project);
    statement.bind(2, kHighStateLimit);
  });
}

// The pointers are dereferenced unchecked, so none may be null. An id found in several lists is
// repeated.
std::vector<std::int64_t> memory_ids(std::initializer_list<const std::vector<Memory>*> lists) {
  std::vector<std::int64_t> ids;
  for (const auto* list : lists) {
    for (const Memory& memory : *list) ids.push_back(memory.id);
  }
  return ids;
}

}  // namespace ormelk::context
