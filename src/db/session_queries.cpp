/*
 * Reads and changes the rows of sessions, session_messages and session_markers, and gives them
 * back as JSON or small result structs. The statement texts come first and fix the column numbers
 * and bind positions that the row helpers and functions below repeat by hand, so the two must
 * change together. The page functions write rows straight into the caller's JsonWriter and return
 * a total from a second query. The two functions that add messages each work in one immediate
 * transaction: they check the session, number new rows after the highest sequence_num, and commit
 * last. Errors pass through sqlite_guarded, or through fail_step for markers.
 */
#include "db/session_queries.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cmath>

#include "base/error.hpp"
#include "db/binding.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"
#include "db/message_rows.hpp"
#include "db/project_lookup.hpp"

namespace ormelk::db {

using nlohmann::json;

namespace {

// ---- statement texts ----

#define ORMELK_SESSION_COLUMNS                                        \
  "SELECT id, project_id, file_path, title, ai_tool, message_count, " \
  "duration_ms, has_code, has_errors, is_hidden, created_at, indexed_at "

// The selected columns count from 0 (id) to 11 (indexed_at), and write_session_summary_row and
// check_session_columns read them by these numbers. A column put in the middle of the list shifts
// all those after it.
constexpr const char* kPageOfProject = ORMELK_SESSION_COLUMNS
    "FROM sessions WHERE project_id = ? AND is_hidden = 0 "
    "ORDER BY created_at DESC LIMIT ? OFFSET ?";
constexpr const char* kPageOfProjectWithHidden = ORMELK_SESSION_COLUMNS
    "FROM sessions WHERE project_id = ? "
    "ORDER BY created_at DESC LIMIT ? OFFSET ?";
constexpr const char* kPageOfAll = ORMELK_SESSION_COLUMNS
    "FROM sessions WHERE is_hidden = 0 "
    "ORDER BY created_at DESC LIMIT ? OFFSET ?";
constexpr const char* kPageOfAllWithHidden = ORMELK_SESSION_COLUMNS
    "FROM sessions "
    "ORDER BY created_at DESC LIMIT ? OFFSET ?";
// Each count carries the same WHERE clause as the page statement of the matching name; if they
// differed, the total would not belong to the rows listed.
constexpr const char* kCountOfProject =
    "SELECT COUNT(*) FROM sessions WHERE project_id = ? AND is_hidden = 0";
constexpr const char* kCountOfProjectWithHidden =
    "SELECT COUNT(*) FROM sessions WHERE project_id = ?";
constexpr const char* kCountOfAll = "SELECT COUNT(*) FROM sessions WHERE is_hidden = 0";
constexpr const char* kCountOfAllWithHidden = "SELECT COUNT(*) FROM sessions";
constexpr const char* kSessionDetail = ORMELK_SESSION_COLUMNS "FROM sessions WHERE id = ?";

#undef ORMELK_SESSION_COLUMNS

// In all four updates the timestamp is the first placeholder and the id the last, with title
// before is_hidden between them. update_session_row binds by counting up in that order.
// title_edited is set only where a title is written.
constexpr const char* kUpdateStamp = "UPDATE sessions SET indexed_at = ? WHERE id = ?";
constexpr const char* kUpdateTitle =
    "UPDATE sessions SET indexed_at = ?, title = ?, title_edited = 1 WHERE id = ?";
constexpr const char* kUpdateHidden =
    "UPDATE sessions SET indexed_at = ?, is_hidden = ? WHERE id = ?";
constexpr const char* kUpdateTitleHidden =
    "UPDATE sessions SET indexed_at = ?, title = ?, title_edited = 1, is_hidden = ? WHERE id = ?";
constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE id = ?";
constexpr const char* kSessionFilePath = "SELECT file_path FROM sessions WHERE id = ?";

// Column numbers run from 0 (id) to 18 (timestamp) and are used by write_message_view_row.
// session_id is not selected, because the filter already fixes it.
constexpr const char* kMessagesPage =
    "SELECT id, sequence_num, role, content_preview, search_content, has_code, has_error,\n"
    "                        has_file_changes, tool_name, tool_type, tool_summary,\n"
    "                        byte_offset, byte_length, input_tokens, output_tokens,\n"
    "                        cache_read_tokens, cache_creation_tokens, model, timestamp\n"
    "                 FROM session_messages\n"
    "                 WHERE session_id = ?\n"
    "                 ORDER BY sequence_num\n"
    "                 LIMIT ? OFFSET ?";
constexpr const char* kMessagesCount = "SELECT COUNT(*) FROM session_messages WHERE session_id = ?";
// The file path belongs to the session and the byte range to the message, hence the join; a
// message without its sessions row gives no result.
constexpr const char* kMessageLocation =
    "SELECT s.file_path, m.byte_offset, m.byte_length\n"
    "                     FROM session_messages m\n"
    "                     JOIN sessions s ON s.id = m.session_id\n"
    "                     WHERE m.session_id = ? AND m.sequence_num = ?";
// The limit is bound like every other value (a negative one means no limit).
// The rowid range of the session's own messages bounds the index scan, so the
// cost follows the session rather than the whole history; every row of the
// session lies inside it, so the rows are those of the session filter alone.
constexpr const char* kSessionSearch =
    "SELECT m.sequence_num, m.content_preview, m.timestamp,\n"
    "                        bm25(session_messages_fts) as score\n"
    "                 FROM session_messages_fts fts\n"
    "                 JOIN session_messages m ON m.id = fts.rowid\n"
    "                 WHERE session_messages_fts MATCH ?1 AND m.session_id = ?2\n"
    "                   AND fts.rowid >= (SELECT MIN(id) FROM session_messages\n"
    "                                     WHERE session_id = ?2)\n"
    "                   AND fts.rowid <= (SELECT MAX(id) FROM session_messages\n"
    "                                     WHERE session_id = ?2)\n"
    "                 ORDER BY score\n"
    "                 LIMIT ?3";

constexpr const char* kMarkers =
    "SELECT id, session_id, event_index, marker_type, label, description, created_at\n"
    "                 FROM session_markers\n"
    "                 WHERE session_id = ?1\n"
    "                 ORDER BY event_index ASC";
constexpr const char* kDeleteMarker = "DELETE FROM session_markers WHERE id = ?1";

constexpr const char* kSessionRow = "SELECT 1 FROM sessions WHERE id = ?";
// Gives the highest number in use, not the next one: callers add 1. COALESCE turns the NULL of a
// session without messages into 0, so numbering starts at 1.
constexpr const char* kNextSequence =
    "SELECT COALESCE(MAX(sequence_num), 0) FROM session_messages WHERE session_id = ?";
// message_count grows by the number of appended rows instead of being counted again, so this has
// to run exactly once per append and in the same transaction as the inserts.
constexpr const char* kUpdateAfterAppend =
    "UPDATE sessions SET file_size = ?, file_modified = ?, message_count = message_count + ? "
    "WHERE id = ?";
constexpr const char* kMessageCount = "SELECT message_count FROM sessions WHERE id = ?";

// An agent's summary is recognised by its session, the fixed tool_name and the agent's file path,
// which is kept in tool_summary. kInsertAgentSummary must store the same values, or the next call
// would not find the row and would add another.
constexpr const char* kFindAgentSummary =
    "SELECT id FROM session_messages WHERE session_id = ? AND tool_name = 'agent_summary' AND "
    "tool_summary = ?";
// Only the token counts and the model are replaced; the row keeps its sequence_num and its first
// timestamp.
constexpr const char* kUpdateAgentSummary =
    "UPDATE session_messages SET input_tokens = ?, output_tokens = ?, cache_read_tokens = ?, "
    "cache_creation_tokens = ?, model = ? WHERE id = ?";
// Nine values are bound, and role, tool_name, the flags and the byte range are literals. The range
// is 0 and 0, so the row points at no bytes of the session file.
constexpr const char* kInsertAgentSummary =
    "INSERT INTO session_messages (session_id, sequence_num, role, tool_name, tool_summary, "
    "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, model, timestamp, "
    "has_code, has_error, has_file_changes, byte_offset, byte_length) VALUES (?, ?, "
    "'assistant', 'agent_summary', ?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0)";

// ---- helpers ----

json optional_text(const SQLite::Statement& row, int index) {
  auto value = column_optional_text(row, index);
  return value ? json(*value) : json(nullptr);
}

// Flags are true for any non-zero integer.
bool flag(const SQLite::Statement& row, int index) { return column_int64(row, index) != 0; }

// The twenty members of a message view, keys in byte order.
void write_message_view_row(base::JsonWriter& out, const SQLite::Statement& row,
                            const std::string& session_id) {
  // The keys go out in the order they are written here, while the numbers are those of
  // kMessagesPage, which is why they jump about. A new key needs its sorted place as well as the
  // right column number.
  out.begin_object();
  out.key("byte_length");
  write_int64_column(out, row, 12);
  out.key("byte_offset");
  write_int64_column(out, row, 11);
  out.key("cache_creation_tokens");
  write_optional_int64_column(out, row, 16);
  out.key("cache_read_tokens");
  write_optional_int64_column(out, row, 15);
  out.key("content_preview");
  write_optional_text_column(out, row, 3);
  out.key("has_code");
  out.boolean(flag(row, 5));
  out.key("has_error");
  out.boolean(flag(row, 6));
  out.key("has_file_changes");
  out.boolean(flag(row, 7));
  out.key("id");
  write_int64_column(out, row, 0);
  out.key("input_tokens");
  write_optional_int64_column(out, row, 13);
  out.key("model");
  write_optional_text_column(out, row, 17);
  out.key("output_tokens");
  write_optional_int64_column(out, row, 14);
  out.key("role");
  write_text_column(out, row, 2);
  out.key("search_content");
  write_optional_text_column(out, row, 4);
  out.key("sequence_num");
  write_int64_column(out, row, 1);
  out.key("session_id");
  out.string(session_id);
  out.key("timestamp");
  write_text_column(out, row, 18);
  out.key("tool_name");
  write_optional_text_column(out, row, 8);
  out.key("tool_summary");
  write_optional_text_column(out, row, 10);
  out.key("tool_type");
  write_optional_text_column(out, row, 9);
  out.end_object();
}

json search_hit_row(const SQLite::Statement& row) {
  json hit = json::object();
  hit["message_seq"] = column_int64(row, 0);
  hit["snippet"] = optional_text(row, 1);
  hit["timestamp"] = column_text(row, 2);
  auto score = column_optional_real(row, 3);
  // JSON has no way to write NaN or infinity, so such a score is given as null, the same as a
  // missing one.
  hit["score"] = score && std::isfinite(*score) ? json(*score) : json(nullptr);
  return hit;
}

json marker_row(const SQLite::Statement& row) {
  json marker = json::object();
  marker["id"] = column_int64(row, 0);
  marker["session_id"] = column_text(row, 1);
  marker["event_index"] = column_integer<std::int32_t>(row, 2);
  marker["marker_type"] = column_text(row, 3);
  marker["label"] = column_text(row, 4);
  marker["description"] = optional_text(row, 5);
  marker["created_at"] = column_text(row, 6);
  return marker;
}

// Reads the columns of a sessions row in column order, so that a row that
// does not convert fails on its first bad column, as a value read does.
void check_session_columns(const SQLite::Statement& row) {
  column_text(row, 0);
  column_text(row, 1);
  column_text(row, 2);
  column_optional_text(row, 3);
  column_text(row, 4);
  column_int64(row, 5);
  column_optional_int64(row, 6);
  column_int64(row, 7);
  column_int64(row, 8);
  column_int64(row, 9);
  column_text(row, 10);
  column_text(row, 11);
}

// A step of a marker statement failed: Database "{step}: {SQLite's text}".
std::int64_t single_integer(SQLite::Statement& statement) {
  // The statements passed here are aggregates without GROUP BY, which give one row even over an
  // empty table; the throw covers a statement that gives none.
  if (!statement.executeStep()) {
    throw base::ServiceError::database("query returned no rows", -1);
  }
  return column_int64(statement, 0);
}

// Both message writers call this after they have opened their transaction, so the session cannot
// be deleted by another connection between this check and their inserts.
bool session_row_exists(Connection& connection, const std::string& id) {
  StatementLease select(connection, kSessionRow);
  select->bind(1, id);
  return select->executeStep();
}

}  // namespace

// ---- sessions ----

void write_session_summary_row(base::JsonWriter& out, const SQLite::Statement& row) {
  // Used for list rows and for the single detail, so both have the same shape. A column that fails
  // to convert throws with the object half written, and the caller has to drop that output.
  out.begin_object();
  out.key("ai_tool");
  write_text_column(out, row, 4);
  out.key("created_at");
  write_text_column(out, row, 10);
  out.key("duration_ms");
  write_optional_int64_column(out, row, 6);
  out.key("file_path");
  write_text_column(out, row, 2);
  out.key("has_code");
  out.boolean(flag(row, 7));
  out.key("has_errors");
  out.boolean(flag(row, 8));
  out.key("id");
  write_text_column(out, row, 0);
  out.key("indexed_at");
  write_text_column(out, row, 11);
  out.key("is_hidden");
  out.boolean(flag(row, 9));
  out.key("message_count");
  write_int64_column(out, row, 5);
  out.key("project_id");
  write_text_column(out, row, 1);
  out.key("title");
  write_optional_text_column(out, row, 3);
  out.end_object();
}

std::int64_t write_sessions_page(Connection& connection, base::JsonWriter& out,
                                 std::optional<std::string> project_id, std::int64_t limit,
                                 std::int64_t offset, bool include_hidden) {
  return sqlite_guarded([&]() -> std::int64_t {
    out.begin_array();
    std::optional<std::string> filter;
    if (project_id) {
      // The lookup result, not the caller's text, is what gets bound below. An unknown project
      // must return here: going on with an empty filter would select the statements for all
      // projects.
      filter = resolve_project_id(connection, *project_id);
      if (!filter) {  // a project that does not exist has no sessions
        out.end_array();
        return 0;
      }
    }
    const char* page_sql = filter ? (include_hidden ? kPageOfProjectWithHidden : kPageOfProject)
                                  : (include_hidden ? kPageOfAllWithHidden : kPageOfAll);
    const char* count_sql = filter ? (include_hidden ? kCountOfProjectWithHidden : kCountOfProject)
                                   : (include_hidden ? kCountOfAllWithHidden : kCountOfAll);

    StatementLease statement(connection, page_sql);
    // With a project the placeholders are project, limit, offset (1, 2, 3); without one, limit and
    // offset move up to 1 and 2. Counting keeps one code path for both.
    int next = 1;
    if (filter) statement->bind(next++, *filter);
    statement->bind(next++, static_cast<std::int64_t>(limit));
    statement->bind(next, static_cast<std::int64_t>(offset));
    while (statement->executeStep()) {
      // The mark is taken before the row's opening brace, so rewinding removes the whole partial
      // object and the array stays well formed. The step itself is outside the try: a failing or
      // interrupted query ends the call instead of passing for a short page.
      const base::JsonWriter::Mark before = out.mark();
      try {
        write_session_summary_row(out, *statement);
      } catch (const base::ServiceError&) {
        out.rewind(before);  // left out; total still counts it
      }
    }
    out.end_array();

    // The total ignores limit and offset: with 45 matching sessions, limit 20 and offset 40, five
    // rows are written and 45 is returned.
    StatementLease count(connection, count_sql);
    if (filter) count->bind(1, *filter);
    return single_integer(*count);
  });
}

std::optional<std::string> load_session_detail(SQLite::Database& connection,
                                               const std::string& id) {
  return sqlite_guarded([&]() -> std::optional<std::string> {
    SQLite::Statement statement(connection, kSessionDetail);
    statement.bind(1, id);
    if (!statement.executeStep()) return std::nullopt;
    // The writer reads in key order, so with columns 2 and 4 both bad it would report 4 (ai_tool)
    // first; this pass reports 2 (file_path). Unlike on a page, a bad row here is an error and is
    // not left out.
    check_session_columns(statement);
    std::string detail;
    base::JsonWriter out(detail);
    write_session_summary_row(out, statement);
    return detail;
  });
}

std::int64_t count_sessions(SQLite::Database& connection) {
  return sqlite_guarded([&] {
    // Hidden sessions are counted too.
    SQLite::Statement statement(connection, kCountOfAllWithHidden);
    return single_integer(statement);
  });
}

std::int64_t update_session_row(SQLite::Database& connection, const std::string& timestamp,
                                const std::string& id, const std::optional<std::string>& title,
                                std::optional<bool> is_hidden) {
  return sqlite_guarded([&]() -> std::int64_t {
    // What counts is whether a value was given, not what it is: an empty title is still written,
    // and is_hidden given as false picks kUpdateHidden and stores 0. With neither, only indexed_at
    // changes.
    const char* sql = title ? (is_hidden ? kUpdateTitleHidden : kUpdateTitle)
                            : (is_hidden ? kUpdateHidden : kUpdateStamp);
    SQLite::Statement statement(connection, sql);
    int next = 1;
    statement.bind(next++, timestamp);
    if (title) statement.bind(next++, *title);
    if (is_hidden) statement.bind(next++, *is_hidden ? 1 : 0);
    statement.bind(next, id);
    // The number of rows changed, so 0 tells the caller that no session has this id.
    return statement.exec();
  });
}

std::int64_t delete_session_row(SQLite::Database& connection, const std::string& id) {
  return sqlite_guarded([&]() -> std::int64_t {
    SQLite::Statement statement(connection, kDeleteSession);
    statement.bind(1, id);
    // Counts the sessions row itself, 1 or 0; rows removed along with it by a foreign key action
    // are not part of SQLite's change count.
    return statement.exec();
  });
}

std::optional<std::string> load_session_file_path(SQLite::Database& connection,
                                                  const std::string& id) {
  return sqlite_guarded([&]() -> std::optional<std::string> {
    SQLite::Statement statement(connection, kSessionFilePath);
    statement.bind(1, id);
    // No value means that the session does not exist; a path that cannot be read as text is an
    // error instead.
    if (!statement.executeStep()) return std::nullopt;
    return column_text(statement, 0);
  });
}

// ---- messages ----

std::int64_t write_session_messages_page(Connection& connection, base::JsonWriter& out,
                                         const std::string& id, std::int64_t limit,
                                         std::int64_t offset) {
  return sqlite_guarded([&] {
    // The session is not checked first, so an unknown id writes an empty array and returns 0, just
    // like a session without messages.
    StatementLease statement(connection, kMessagesPage);
    statement->bind(1, id);
    statement->bind(2, static_cast<std::int64_t>(limit));
    statement->bind(3, static_cast<std::int64_t>(offset));
    out.begin_array();
    while (statement->executeStep()) {
      // As in write_sessions_page, a row that does not convert is cut back to this mark. A page
      // can therefore hold fewer rows than the limit although more follow, and the next offset
      // must not be worked out from the rows received.
      const base::JsonWriter::Mark before = out.mark();
      try {
        write_message_view_row(out, *statement, id);
      } catch (const base::ServiceError&) {
        out.rewind(before);  // left out; total still counts it
      }
    }
    out.end_array();
    StatementLease count(connection, kMessagesCount);
    count->bind(1, id);
    return single_integer(*count);
  });
}

std::optional<MessageLocation> load_message_location(SQLite::Database& connection,
                                                     const std::string& id, std::int64_t seq) {
  return sqlite_guarded([&]() -> std::optional<MessageLocation> {
    SQLite::Statement statement(connection, kMessageLocation);
    statement.bind(1, id);
    statement.bind(2, static_cast<std::int64_t>(seq));
    if (!statement.executeStep()) return std::nullopt;
    return MessageLocation{column_text(statement, 0), column_int64(statement, 1),
                           column_int64(statement, 2)};
  });
}

json query_session_fts(SQLite::Database& connection, const std::string& q, const std::string& id,
                       std::int64_t limit) {
  return sqlite_guarded([&] {
    json hits = json::array();
    // bm25 gives lower values to better matches, so the ascending order puts the best hit first.
    // For a session without messages MIN and MAX are NULL, both comparisons fail and no row comes
    // back.
    SQLite::Statement statement(connection, kSessionSearch);
    statement.bind(1, q);
    statement.bind(2, id);
    statement.bind(3, static_cast<std::int64_t>(limit));
    bool first = true;
    while (true) {
      bool has_row = false;
      try {
        has_row = statement.executeStep();
      } catch (const SQLite::Exception& error) {
        // The engine checks the match expression at the first step.
        if (first && (error.getErrorCode() & 0xff) == SQLITE_ERROR) return json::array();
        throw;
      }
      first = false;
      if (!has_row) break;
      // The hit is built in full before it is added, so a failed conversion leaves nothing to undo
      // in the array.
      try {
        hits.push_back(search_hit_row(statement));
      } catch (const base::ServiceError&) {
        // Left out.
      }
    }
    return hits;
  });
}

// ---- markers ----

json load_session_markers(SQLite::Database& connection, const std::string& id) {
  // Held in an optional so that preparing has its own try block and error text while the statement
  // outlives it. The code below relies on fail_step not returning, since it uses the statement
  // without testing it.
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(connection, kMarkers);
  } catch (const std::exception& error) {
    fail_step("Failed to prepare query", error);
  }
  bool has_row = false;
  try {
    statement->bind(1, id);
    // The first step belongs to running the query and later ones to collecting, so a failure is
    // named after the stage it happened in. That is why has_row is carried from one block to the
    // next.
    has_row = statement->executeStep();
  } catch (const std::exception& error) {
    fail_step("Failed to query markers", error);
  }
  json markers = json::array();
  try {
    while (has_row) {
      // A marker that does not convert is not skipped as a message is: it ends the whole load.
      markers.push_back(marker_row(*statement));
      has_row = statement->executeStep();
    }
  } catch (const std::exception& error) {
    fail_step("Failed to collect markers", error);
  }
  return markers;
}

bool delete_marker_row(SQLite::Database& connection, std::int64_t id) {
  try {
    SQLite::Statement statement(connection, kDeleteMarker);
    statement.bind(1, static_cast<std::int64_t>(id));
    // False means that no marker has this id, which is not treated as an error.
    return statement.exec() != 0;
  } catch (const std::exception& error) {
    fail_step("Failed to delete marker", error);
  }
}

// ---- appends ----

std::optional<AppendMessagesResult> insert_appended_messages(Connection& connection,
                                                             const std::string& id,
                                                             const AppendMessagesInput& input) {
  return sqlite_guarded([&]() -> std::optional<AppendMessagesResult> {
    AppendMessagesResult result;
    // IMMEDIATE takes the write lock before the highest number is read. With a deferred
    // transaction another connection could add messages between that read and the inserts, and
    // numbers could be used twice.
    SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
    // Returning without a commit rolls the transaction back as it goes out of scope; nothing has
    // been written by then.
    if (!session_row_exists(connection, id)) return std::nullopt;

    SQLite::Statement next(connection, kNextSequence);
    next.bind(1, id);
    // If the highest number is 12, three new messages get 13, 14 and 15. Gaps left lower down are
    // not filled.
    const std::int64_t first = single_integer(next) + 1;

    SQLite::Statement insert(connection, kInsertMessageRow);
    for (std::size_t i = 0; i < input.messages.size(); ++i) {
      const model::MessageRecord& m = input.messages[i];
      const std::int64_t sequence = first + static_cast<std::int64_t>(i);
      // SQLite refuses new bindings on a statement that has been stepped and not reset. A reset
      // keeps the old bindings, so every placeholder has to be bound again for each message, or
      // the value of the previous one would be stored.
      insert.reset();
      bind_message_row(insert, id, sequence, m.byte_offset, m.byte_length, m);
      insert.exec();
      result.entries.push_back(AppendedEntry{sequence, m.role});
    }

    // Also runs when there are no messages: the file size and modification time are still stored,
    // and the count grows by 0.
    SQLite::Statement update(connection, kUpdateAfterAppend);
    update.bind(1, static_cast<std::int64_t>(input.new_file_size));
    update.bind(2, input.new_file_modified);
    update.bind(3, static_cast<std::int64_t>(input.messages.size()));
    update.bind(4, id);
    update.exec();

    // Read after the update and inside the transaction, so it includes the new messages: 12 before
    // and 3 appended give 15.
    SQLite::Statement count(connection, kMessageCount);
    count.bind(1, id);
    result.total_count = count.executeStep() ? column_int64(count, 0) : 0;

    // An exception anywhere above skips this and undoes the inserts and the session update
    // together, so the stored file size never runs ahead of the stored messages.
    transaction.commit();
    return result;
  });
}

// ---- agent summaries ----

std::optional<AgentSummaryResult> upsert_agent_summary_message(Connection& connection,
                                                               const std::string& id,
                                                               const AgentSummaryInput& input,
                                                               const std::string& timestamp) {
  return sqlite_guarded([&]() -> std::optional<AgentSummaryResult> {
    AgentSummaryResult result;
    // Finding and inserting must be one unit under the write lock; otherwise two calls for the
    // same agent could both find nothing and both insert a row.
    SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
    if (!session_row_exists(connection, id)) return std::nullopt;

    SQLite::Statement find(connection, kFindAgentSummary);
    find.bind(1, id);
    find.bind(2, input.agent_file_path);
    // Token counts are replaced, not added: a first call with 100 input tokens and a second with
    // 250 leave 250. Callers therefore pass totals, and repeating a call does no harm.
    if (find.executeStep()) {
      result.id = column_int64(find, 0);
      SQLite::Statement update(connection, kUpdateAgentSummary);
      update.bind(1, static_cast<std::int64_t>(input.input_tokens));
      update.bind(2, static_cast<std::int64_t>(input.output_tokens));
      update.bind(3, static_cast<std::int64_t>(input.cache_read_tokens));
      update.bind(4, static_cast<std::int64_t>(input.cache_creation_tokens));
      bind_optional(update, 5, input.model);
      update.bind(6, static_cast<std::int64_t>(result.id));
      update.exec();
    } else {
      SQLite::Statement next(connection, kNextSequence);
      next.bind(1, id);
      // Summary rows share the numbering of ordinary messages, so later appends continue after
      // them.
      const std::int64_t sequence = single_integer(next) + 1;
      SQLite::Statement insert(connection, kInsertAgentSummary);
      insert.bind(1, id);
      insert.bind(2, sequence);
      insert.bind(3, input.agent_file_path);
      insert.bind(4, static_cast<std::int64_t>(input.input_tokens));
      insert.bind(5, static_cast<std::int64_t>(input.output_tokens));
      insert.bind(6, static_cast<std::int64_t>(input.cache_read_tokens));
      insert.bind(7, static_cast<std::int64_t>(input.cache_creation_tokens));
      bind_optional(insert, 8, input.model);
      insert.bind(9, timestamp);
      insert.exec();
      result.created = true;
      // SQLite keeps this value per connection and the next insert overwrites it, so it is read
      // right after the insert.
      result.id = connection.getLastInsertRowid();
      result.sequence_num = sequence;
    }
    transaction.commit();
    return result;
  });
}

}  // namespace ormelk::db
