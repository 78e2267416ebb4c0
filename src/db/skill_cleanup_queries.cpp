/*
 * Reads the skills of one project for comparison and removes those found to repeat another. For
 * each pair the session links are first copied to the kept skill, while the duplicate's rows can
 * still be read; then the duplicate's own row goes, and its embedding row last. The four
 * statements are held across the whole list of pairs, so a long list does not prepare them again
 * for each pair.
 */
#include "db/skill_cleanup_queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <memory>

#include "db/connection.hpp"

namespace ormelk::db {
namespace {

constexpr const char* kCleanupSkills =
    "SELECT id, name, description FROM skills\n"
    "             WHERE project_id = ?\n"
    "             ORDER BY extracted_at ASC\n"
    "             LIMIT ?";
// OR IGNORE passes over a link that a uniqueness rule refuses, such as a session both skills
// already share.
constexpr const char* kMoveLinks =
    "INSERT OR IGNORE INTO skill_sessions (skill_id, session_id) "
    "SELECT ?, session_id FROM skill_sessions WHERE skill_id = ?";
// A skill's own session is held in its skills row, so this has to run before that row is deleted.
constexpr const char* kMoveOwnSession =
    "INSERT OR IGNORE INTO skill_sessions (skill_id, session_id) "
    "SELECT ?, session_id FROM skills WHERE id = ?";
constexpr const char* kDeleteSkill = "DELETE FROM skills WHERE id = ?";
constexpr const char* kDeleteEmbedding = "DELETE FROM skill_embeddings WHERE skill_id = ?";

std::string sqlite_text(const SQLite::Exception& error) { return database_error(error).detail(); }

// One statement prepared on first use and reset between uses.
class Reused {
 public:
  Reused(SQLite::Database& connection, const char* sql) : connection_(connection), sql_(sql) {}

  // Binds the integers and runs the statement. Throws SQLite::Exception.
  void run(std::initializer_list<std::int64_t> values) {
    if (!statement_) {
      statement_ = std::make_unique<SQLite::Statement>(connection_, sql_);
    } else {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      statement_->reset();
      statement_->clearBindings();
    }
    int index = 1;
    for (const std::int64_t value : values) statement_->bind(index++, value);
    statement_->exec();
  }

  // The same, with a failure dropped.
  void run_ignoring_failure(std::initializer_list<std::int64_t> values) {
    try {
      run(values);
    } catch (const SQLite::Exception&) {
      // Dropping the statement makes the next run prepare a fresh one, so one failed pair does not
      // affect the next.
      statement_.reset();
    }
  }

 private:
  SQLite::Database& connection_;
  const char* sql_;
  std::unique_ptr<SQLite::Statement> statement_;
};

}  // namespace

std::variant<std::vector<CleanupRow>, std::string> read_skill_cleanup_rows(
    SQLite::Database& connection, const std::string& project_id, std::int64_t limit) {
  return read_cleanup_rows(connection, kCleanupSkills, project_id, limit,
                           "Failed to query skills: ");
}

std::optional<std::string> delete_duplicate_skills(SQLite::Database& connection,
                                                   const std::vector<SkillDuplicate>& duplicates) {
  Reused move_links(connection, kMoveLinks);
  Reused move_own_session(connection, kMoveOwnSession);
  Reused delete_skill(connection, kDeleteSkill);
  Reused delete_embedding(connection, kDeleteEmbedding);
  for (const SkillDuplicate& pair : duplicates) {
    // The kept id binds first, as the skill written into the new links; the duplicate's id binds
    // second, as the one whose links are read.
    move_links.run_ignoring_failure({pair.kept, pair.duplicate});
    move_own_session.run_ignoring_failure({pair.kept, pair.duplicate});
    try {
      delete_skill.run({pair.duplicate});
    } catch (const SQLite::Exception& error) {
      return "Failed to delete duplicate skill " + std::to_string(pair.duplicate) + ": " +
             sqlite_text(error);
    }
    delete_embedding.run_ignoring_failure({pair.duplicate});
  }
  return std::nullopt;
}

}  // namespace ormelk::db
