// The lifeboat: the resume text saved into a session's context row before
// the AI tool compacts its own context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/session_context.hpp"
#include "db/database.hpp"

namespace ormelk::context {

// "Task: {}", "Decisions: {count}" and "Questions: {a, b}" for the parts the
// row has, joined by "; "; "Session context saved" when it has none.
std::string build_lifeboat_summary(const SessionContext& context);

// Stores `summary` (or, when none is given, the summary built from the
// row) as the session's resume_context and stamps updated_at, with the look-up
// and the update under one hold of the writer lock. Gives the stored
// summary, or none when the session has no row (also when the update found
// none). Never creates a row. Throws ServiceError (Database) whose detail()
// is the whole answer text: "Database error: Failed to get session context:
// {}" when the look-up fails, "Failed to save lifeboat: {}" when the update
// does.
std::optional<std::string> save_lifeboat(const db::Database& db, std::string_view session_id,
                                         const std::optional<std::string>& summary);

}  // namespace ormelk::context
