/*
 * Reads and stores session titles and lists the sessions that still lack AI work, with fixed SQL
 * on the connection the caller passes in. The functions prepare their statement through prepare,
 * and failures of preparing or binding leave as the error database_error makes of them. The list
 * reads hand their rows to each_row, which decides what a failing step or an unreadable row means.
 * The two pending lists share their flag columns and their selection through macros, so they pick
 * the same sessions and differ only in the leading columns.
 */
#include "db/ai_queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <functional>

#include "base/error.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {

// COALESCE turns a NULL flag into 0 here, because flag() reads through column_int64, which refuses
// NULL.
constexpr const char* kTitleFlags =
    "SELECT COALESCE(title_ai_generated, 0), COALESCE(title_edited, 0) FROM sessions WHERE id = ?";

// Sorting comes before LIMIT, so the earliest messages are kept. SQLite takes a negative LIMIT as
// no limit: -1 would return every user message of the session.
constexpr const char* kTitleMessages =
    "SELECT role, content_preview\n"
    "                 FROM session_messages\n"
    "                 WHERE session_id = ? AND role = 'user'\n"
    "                 ORDER BY sequence_num ASC\n"
    "                 LIMIT ?";

// Setting title_ai_generated to 1 also takes the session out of needs_title in the pending lists.
constexpr const char* kStoreTitle =
    "UPDATE sessions SET title = ?, title_ai_generated = 1, indexed_at = ? WHERE id = ?";

// Each expression gives 0 or 1 and never NULL, so flag() can read it. With title_ai_generated NULL
// and title_edited 1, needs_title is 0. The readers take these columns by position, so their order
// must stay.
#define ORMELK_PENDING_NEEDS                                                        \
  "(COALESCE(s.title_ai_generated, 0) = 0 AND COALESCE(s.title_edited, 0) = 0) as " \
  "needs_title,\n"                                                                  \
  "(s.memories_extracted_at IS NULL) as needs_memory,\n"                            \
  "(s.skills_extracted_at IS NULL) as needs_skills\n"
// The OR group repeats the three conditions of ORMELK_PENDING_NEEDS; change both together, or rows
// that need nothing would take up places in the list. A NULL message_count fails the comparison
// and is left out like 24. LIMIT counts rows before each_row skips unreadable ones, so a skipped
// row still uses one of the 50 places.
#define ORMELK_PENDING_REST                                                       \
  "FROM sessions s\n"                                                             \
  "INNER JOIN projects p ON s.project_id = p.id\n"                                \
  "WHERE COALESCE(s.import_status, 'success') = 'success'\n"                      \
  "AND s.message_count >= 25\n"                                                   \
  "AND (\n"                                                                       \
  "(COALESCE(s.title_ai_generated, 0) = 0 AND COALESCE(s.title_edited, 0) = 0)\n" \
  "OR s.memories_extracted_at IS NULL\n"                                          \
  "OR s.skills_extracted_at IS NULL\n"                                            \
  ")\n"                                                                           \
  "ORDER BY s.created_at DESC\n"                                                  \
  "LIMIT 50"

// Columns 0 to 2 are read by index in load_pending_ai_sessions, and the shared flags follow at 3
// to 5.
constexpr const char* kPendingForRoute =
    "SELECT s.id as session_id, s.project_id, s.message_count,\n" ORMELK_PENDING_NEEDS
        ORMELK_PENDING_REST;

// One leading column fewer than kPendingForRoute, so the flags start at index 2.
constexpr const char* kPendingForRecovery =
    "SELECT s.id, s.message_count,\n" ORMELK_PENDING_NEEDS ORMELK_PENDING_REST;

// SQLite compiles the SQL in the constructor, so a missing table or column fails here, before
// anything is bound.
SQLite::Statement prepare(SQLite::Database& connection, const char* sql) {
  try {
    return SQLite::Statement(connection, sql);
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

// What a failing step means to a list read.
enum class FailedStep {
  Throw,    // the read fails, so that a broken table is not read as an empty one
  EndList,  // the list ends with the rows read so far
};

// Calls `row` for each result row. A row whose values do not convert
// (ServiceError from a column reader) is skipped; a failing step throws its
// database error or ends the list, as `failed_step` says.
void each_row(SQLite::Statement& stmt, FailedStep failed_step, const std::function<void()>& row) {
  for (;;) {
    try {
      if (!stmt.executeStep()) return;
    } catch (const SQLite::Exception& e) {
      if (failed_step == FailedStep::EndList) return;
      throw database_error(e);
    }
    try {
      // The callbacks append their finished item as their last action, so a row that fails halfway
      // adds nothing to the list. Other exceptions than ServiceError pass through and end the
      // read.
      row();
    } catch (const base::ServiceError&) {
    }
  }
}

// Any nonzero integer counts as true, unlike column_bool, which refuses values other than 0 and 1.
bool flag(const SQLite::Statement& stmt, int index) { return column_int64(stmt, index) != 0; }

}  // namespace

std::optional<TitleFlags> load_title_flags(SQLite::Database& connection,
                                           const std::string& session_id) {
  SQLite::Statement stmt = prepare(connection, kTitleFlags);
  try {
    stmt.bind(1, session_id);
    if (!stmt.executeStep()) return std::nullopt;
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
  // The statement still stands on the row just stepped to. A column that is not an integer throws
  // from here to the caller, as no each_row is there to skip it.
  return TitleFlags{flag(stmt, 0), flag(stmt, 1)};
}

std::vector<std::string> load_title_message_lines(SQLite::Database& connection,
                                                  const std::string& session_id,
                                                  std::int64_t limit) {
  SQLite::Statement stmt = prepare(connection, kTitleMessages);
  try {
    stmt.bind(1, session_id);
    stmt.bind(2, static_cast<std::int64_t>(limit));
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
  std::vector<std::string> lines;
  // The title is made from what could be read.
  each_row(stmt, FailedStep::EndList, [&] {
    std::string role = column_text(stmt, 0);
    // Only NULL becomes an empty preview; a BLOB makes the reader throw, and each_row leaves that
    // message out.
    std::string preview = column_optional_text(stmt, 1).value_or("");
    lines.push_back(role + ": " + preview);
  });
  return lines;
}

void store_ai_title(SQLite::Database& connection, const std::string& session_id,
                    const std::string& title, const std::string& indexed_at) {
  SQLite::Statement stmt = prepare(connection, kStoreTitle);
  try {
    stmt.bind(1, title);
    stmt.bind(2, indexed_at);
    stmt.bind(3, session_id);
    // The number of changed rows is not looked at, which is why an unknown id passes silently.
    stmt.exec();
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

std::vector<PendingAiSession> load_pending_ai_sessions(SQLite::Database& connection) {
  SQLite::Statement stmt = prepare(connection, kPendingForRoute);
  std::vector<PendingAiSession> out;
  each_row(stmt, FailedStep::Throw, [&] {
    PendingAiSession item;
    item.session_id = column_text(stmt, 0);
    item.project_id = column_text(stmt, 1);
    item.message_count = column_int64(stmt, 2);
    item.needs_title = flag(stmt, 3);
    item.needs_memory_extraction = flag(stmt, 4);
    item.needs_skill_extraction = flag(stmt, 5);
    out.push_back(std::move(item));
  });
  return out;
}

std::vector<PendingAiSessionRow> query_pending_ai_sessions(SQLite::Database& connection) {
  SQLite::Statement stmt = prepare(connection, kPendingForRecovery);
  std::vector<PendingAiSessionRow> out;
  each_row(stmt, FailedStep::Throw, [&] {
    PendingAiSessionRow row;
    row.id = column_text(stmt, 0);
    // A count that does not convert throws here, before push_back, so each_row drops the whole
    // row.
    row.message_count = column_integer<std::uint64_t>(stmt, 1);
    row.needs_title = flag(stmt, 2);
    row.needs_memory = flag(stmt, 3);
    row.needs_skills = flag(stmt, 4);
    out.push_back(std::move(row));
  });
  return out;
}

}  // namespace ormelk::db
