/*
 * Stores a resume text in a session's existing context row. save_lifeboat locks the writer, reads
 * the row, takes the given summary or has build_lifeboat_summary make one from that row, then
 * updates the row and returns the text it stored.
 */
#include "context/lifeboat.hpp"

#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "context/failure.hpp"

namespace ormelk::context {
namespace {

constexpr const char* kUpdateResume =
    "UPDATE session_context SET resume_context = ?, updated_at = ? WHERE session_id = ?";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::string build_lifeboat_summary(const SessionContext& context) {
  std::vector<std::string> parts;
  if (context.active_task) parts.push_back("Task: " + *context.active_task);
  // Decisions are only counted while questions are written out, giving for example "Task: Fix
  // login; Decisions: 2; Questions: Which port?".
  if (!context.recent_decisions.empty()) {
    parts.push_back(fmt::format("Decisions: {}", context.recent_decisions.size()));
  }
  if (!context.open_questions.empty()) {
    parts.push_back("Questions: " + join(context.open_questions, ", "));
  }
  if (parts.empty()) return "Session context saved";
  return join(parts, "; ");
}

std::optional<std::string> save_lifeboat(const db::Database& db, std::string_view session_id,
                                         const std::optional<std::string>& summary) {
  // Held until the function returns, so no other user of this lock can change the row between the
  // look-up and the update.
  db::ConnectionGuard guard = db::lock_connection(db);
  std::optional<SessionContext> row;
  try {
    row = find_session_context(guard.connection(), session_id);
  } catch (const std::exception& error) {
    throw_prefixed("Database error: ", error);
  }
  if (!row) return std::nullopt;
  // Only a missing summary is replaced by a built one; an empty string that was given is stored as
  // it is.
  std::string text = summary ? *summary : build_lifeboat_summary(*row);
  int changed = 0;
  try {
    SQLite::Statement update(guard.connection(), kUpdateResume);
    update.bind(1, text);
    update.bind(2, base::now_rfc3339());
    update.bind(3, std::string(session_id));
    changed = update.exec();
  } catch (const std::exception& error) {
    throw_prefixed("Failed to save lifeboat: ", error);
  }
  if (changed == 0) return std::nullopt;
  return text;
}

}  // namespace ormelk::context
