// The statements over skills: what a skill extraction reads and writes (a
// session's extraction stamp and transcript rows, the project's stored
// skills, the insert of a skill, its link to a session, the stamp after a
// run), and the skill routes' page, counts and delete.
//
// Every function runs on a connection the caller holds (inside a
// run_db_blocking / run_db_read_blocking job) and throws ServiceError
// (Database, SQLite's own text as detail()) when a statement fails, unless
// it says otherwise. Lists leave out rows that do not convert and end
// quietly when stepping fails.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::db {

// What the last skill extraction of a session recorded.
struct SkillExtractionStamp {
  std::int64_t message_count = 0;
  std::int64_t extracted_count = 0;  // NULL reads as 0
  std::optional<std::string> extracted_at;
};

// None when the session has no row. Throws also when a column does not
// convert.
std::optional<SkillExtractionStamp> load_skill_extraction_stamp(SQLite::Database& connection,
                                                                const std::string& session_id);

struct SkillTranscriptRow {
  std::int64_t sequence_num = 0;
  std::string role;
  std::optional<std::string> content_preview;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_type;
};

// Calls `visit` for every message of the session in ascending sequence
// order. Throws only when the statement cannot be prepared or bound.
void for_each_skill_transcript_row(SQLite::Database& connection, const std::string& session_id,
                                   const std::function<void(const SkillTranscriptRow&)>& visit);

// The id of the project's skill named exactly `name` (byte for byte), or
// none.
std::optional<std::int64_t> find_skill_id_by_name(SQLite::Database& connection,
                                                  const std::string& project_id,
                                                  const std::string& name);

struct StoredSkillText {
  std::int64_t id = 0;
  std::string name;
  std::string description;
};

// Every skill of the project, in the order the database gives (ascending
// id through the project index). Throws only when the statement cannot be
// prepared or bound.
std::vector<StoredSkillText> load_project_skill_texts(SQLite::Database& connection,
                                                      const std::string& project_id);

struct NewSkill {
  std::string project_id;
  std::string session_id;
  std::string name;
  std::string description;
  std::string steps;  // compact JSON array text
  double confidence = 0.0;
  std::string extracted_at;
};

// Inserts the skill and gives its id. A deleted project or session is
// refused by the foreign keys.
std::int64_t insert_skill_row(SQLite::Database& connection, const NewSkill& skill);

// Adds the pair unless it is already there (a failing look-up counts as
// absent). Throws when the insert fails.
void link_skill_session_row(SQLite::Database& connection, std::int64_t skill_id,
                            const std::string& session_id);

// Stamps the session with datetime('now') and its message count at this
// moment (0 when that cannot be read). Gives the number of changed rows.
std::int64_t mark_skills_extracted(SQLite::Database& connection, const std::string& session_id);

// Removes the skill with its links, embedding and full-text entry; gives
// the number of removed rows.
std::int64_t delete_skill_row(SQLite::Database& connection, std::int64_t skill_id);

// The three counts of a project's skills. Never throws: a count whose
// statement fails is 0.
struct SkillStats {
  std::int64_t total_skills = 0;
  std::int64_t unique_skills = 0;         // distinct names, byte for byte
  std::int64_t sessions_with_skills = 0;  // distinct first sessions
};
SkillStats count_project_skills(SQLite::Database& connection, const std::string& project_id);

struct SkillSessionRef {
  std::string id;
  std::optional<std::string> title;
};

struct SkillListItem {
  std::int64_t id = 0;
  std::string project_id;
  std::string session_id;  // where the skill was first found
  std::string name;
  std::string description;
  std::vector<std::string> steps;  // empty when the stored text is not a list of strings
  double confidence = 0.0;
  std::string extracted_at;
  // The first session, then every other linked one once.
  std::vector<SkillSessionRef> sessions;
};

struct SkillsPage {
  std::vector<SkillListItem> skills;
  std::int64_t total = 0;  // every skill of the project; 0 when it cannot be counted
};

// One page of the project's skills. `sort_by` (compared exactly):
// "frequency" (most linked sessions first, then newest), "confidence"
// (highest first), "date_oldest"; anything else newest first. SQLite's
// LIMIT and OFFSET rules apply. Throws only when the page statement cannot
// be prepared or started; the links and titles of the page are best effort.
SkillsPage query_project_skills(SQLite::Database& connection, const std::string& project_id,
                                const std::optional<std::string>& sort_by, std::int64_t limit,
                                std::int64_t offset);

}  // namespace ormelk::db
