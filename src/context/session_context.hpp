// SessionContext: the working state kept per AI tool session (table
// session_context), its row operations and its JSON form. The session
// context answers create a row; the lifeboat rewrites its resume text.
//
// Every operation runs synchronously on the writer connection and takes its
// lock itself (callers must not hold it), unless it takes an
// SQLite::Database the caller already holds. Failures throw ServiceError
// (Database) whose detail() is the message text named below.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace ormelk::context {

struct SessionContext {
  std::string session_id;
  std::string project_id;
  std::optional<std::string> active_task;
  std::vector<std::string> recent_decisions;
  std::vector<std::string> open_questions;
  std::optional<std::string> resume_context;
  std::string source;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const SessionContext&, const SessionContext&) = default;
};

// The row on `row`, columns in the order of the row statements. The two
// list columns read as empty lists when they are not exactly a JSON array of
// strings. Throws ServiceError (Database) when a text column is NULL (other
// than active_task and resume_context) or not text.
SessionContext session_context_from_row(const SQLite::Statement& row);

// The row of `session_id`, or none. Failure text: "Failed to get session
// context: {}".
std::optional<SessionContext> find_session_context(SQLite::Database& connection,
                                                   std::string_view session_id);

// The stored row of the session, created for `project_id` (source
// "startup", no task, empty lists, both times now) when there is none. A row
// found is returned unchanged, whatever its project. Safe against another
// process creating the same row meanwhile: the insert then does nothing and
// that row is read. Failure texts: "Failed to get session context: {}" (the
// look-up) and "Failed to create session context: {}" (the insert).
SessionContext get_or_create_session_context(db::SharedConnection& connection,
                                             std::string_view session_id,
                                             std::string_view project_id);

// The session ids of the project's (at most 3) most recently updated rows
// other than `session_id`. Failure texts: "Failed to prepare query: {}",
// "Failed to query sessions: {}". Rows that do not read are skipped; a
// failing step ends the list.
std::vector<std::string> other_context_session_ids(db::SharedConnection& connection,
                                                   std::string_view project_id,
                                                   std::string_view session_id);

// The nine fields by name (keys in byte order); absent texts are null.
nlohmann::json session_context_to_json(const SessionContext& context);

}  // namespace ormelk::context
