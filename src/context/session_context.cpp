/*
 * Reads, creates and serialises the working-state row kept for a session. The row reader and the
 * select statement share one column order, and both the plain look-up and the get-or-create path
 * go through them. Get-or-create looks up first, inserts only on a miss, and reads again when the
 * insert changed nothing. A separate query lists other sessions of the same project, and it
 * tolerates bad rows where the single-row look-up throws.
 */
#include "context/session_context.hpp"

#include <nlohmann/json.hpp>

#include "base/json_depth.hpp"
#include "base/time.hpp"
#include "context/failure.hpp"
#include "db/columns.hpp"

namespace ormelk::context {
namespace {

// The column order here is what session_context_from_row reads by index, so a column added or
// moved must change in both places.
constexpr const char* kSelectRow =
    "SELECT session_id, project_id, active_task, recent_decisions, open_questions, "
    "resume_context, source, created_at, updated_at FROM session_context WHERE session_id = ?";
// Another process (the HTTP service beside an MCP process) may create the
// same row between the look-up and the insert: then nothing is inserted and
// the row is read back.
constexpr const char* kInsertRow =
    "INSERT INTO session_context (session_id, project_id, active_task, recent_decisions, "
    "open_questions, resume_context, source, created_at, updated_at) "
    "VALUES (?, ?, NULL, '[]', '[]', NULL, ?, ?, ?) ON CONFLICT(session_id) DO NOTHING";
constexpr const char* kOtherSessions =
    "SELECT session_id FROM session_context WHERE project_id = ? AND session_id != ? "
    "ORDER BY updated_at DESC LIMIT ?";
constexpr int kOtherSessionsLimit = 3;
constexpr const char* kStartupSource = "startup";

// The strings of a stored JSON array of strings; empty for anything else.
std::vector<std::string> string_list(const std::string& text) {
  // Checked before parsing, so text that nests too deeply is turned away without a JSON value
  // being built from it.
  if (base::json_nests_too_deep(text)) return {};
  // With exceptions switched off, malformed text yields a discarded value. That is not an array,
  // so the next check turns it into an empty list too.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // One wrong item rejects the whole list: ["a", 1] gives an empty list, not just "a".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// An absent text becomes an explicit null, so the key stays in the object.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

SessionContext session_context_from_row(const SQLite::Statement& row) {
  SessionContext out;
  out.session_id = db::column_text(row, 0);
  out.project_id = db::column_text(row, 1);
  out.active_task = db::column_optional_text(row, 2);
  out.recent_decisions = string_list(db::column_text(row, 3));
  out.open_questions = string_list(db::column_text(row, 4));
  out.resume_context = db::column_optional_text(row, 5);
  out.source = db::column_text(row, 6);
  out.created_at = db::column_text(row, 7);
  out.updated_at = db::column_text(row, 8);
  return out;
}

std::optional<SessionContext> find_session_context(SQLite::Database& connection,
                                                   std::string_view session_id) {
  // The row is converted inside the try as well, so an unreadable column is reported under the
  // same prefix as a failed query.
  try {
    SQLite::Statement select(connection, kSelectRow);
    select.bind(1, std::string(session_id));
    if (!select.executeStep()) return std::nullopt;
    return session_context_from_row(select);
  } catch (const std::exception& error) {
    throw_prefixed("Failed to get session context: ", error);
  }
}

SessionContext get_or_create_session_context(db::SharedConnection& connection,
                                             std::string_view session_id,
                                             std::string_view project_id) {
  // Held across the look-up, the insert and the second look-up, so threads sharing this connection
  // cannot slip in between them; only a writer on another connection can.
  db::ConnectionGuard guard = connection.lock();
  if (auto found = find_session_context(guard.connection(), session_id)) return std::move(*found);
  SessionContext created{std::string(session_id),
                         std::string(project_id),
                         std::nullopt,
                         {},
                         {},
                         std::nullopt,
                         kStartupSource,
                         base::now_rfc3339(),
                         {}};
  // Copied rather than taken from the clock again, so a new row has exactly equal times.
  created.updated_at = created.created_at;
  int inserted = 0;
  try {
    SQLite::Statement insert(guard.connection(), kInsertRow);
    insert.bind(1, created.session_id);
    insert.bind(2, created.project_id);
    insert.bind(3, created.source);
    insert.bind(4, created.created_at);
    insert.bind(5, created.updated_at);
    inserted = insert.exec();
  } catch (const std::exception& error) {
    throw_prefixed("Failed to create session context: ", error);
  }
  // exec() returns the number of changed rows: 1 when this call inserted the row, 0 when the
  // session_id already existed and the conflict clause skipped it.
  if (inserted > 0) return created;
  if (auto found = find_session_context(guard.connection(), session_id)) return std::move(*found);
  // The other writer's row went again before it could be read.
  return created;
}

std::vector<std::string> other_context_session_ids(db::SharedConnection& connection,
                                                   std::string_view project_id,
                                                   std::string_view session_id) {
  db::ConnectionGuard guard = connection.lock();
  // Optional so that the statement can be built in one try and used in the later ones, which gives
  // preparing and binding their own failure texts. Declared after the guard, it is destroyed
  // before the lock is released.
  std::optional<SQLite::Statement> select;
  try {
    select.emplace(guard.connection(), kOtherSessions);
  } catch (const std::exception& error) {
    throw_prefixed("Failed to prepare query: ", error);
  }
  try {
    select->bind(1, std::string(project_id));
    select->bind(2, std::string(session_id));
    select->bind(3, kOtherSessionsLimit);
  } catch (const std::exception& error) {
    throw_prefixed("Failed to query sessions: ", error);
  }
  std::vector<std::string> ids;
  try {
    while (select->executeStep()) {
      // The inner try keeps the loop going past one bad row: if the second of three does not read,
      // the first and third are returned. The limit was already applied by the query, so no fourth
      // row takes its place.
      try {
        ids.push_back(db::column_text(*select, 0));
      } catch (const base::ServiceError&) {
        // a value that does not read is passed over
      }
    }
  } catch (const std::exception&) {
    // a failing step ends the list with what was read
  }
  return ids;
}

nlohmann::json session_context_to_json(const SessionContext& context) {
  nlohmann::json out = nlohmann::json::object();
  out["session_id"] = context.session_id;
  out["project_id"] = context.project_id;
  out["active_task"] = optional_text(context.active_task);
  out["recent_decisions"] = context.recent_decisions;
  out["open_questions"] = context.open_questions;
  out["resume_context"] = optional_text(context.resume_context);
  out["source"] = context.source;
  out["created_at"] = context.created_at;
  out["updated_at"] = context.updated_at;
  return out;
}

}  // namespace ormelk::context
