// The database steps of a skill extraction, each the body of one blocking
// job on the writer connection: whether a session needs an extraction, its
// transcript, and the handling of one returned skill (duplicate test, insert
// and link under one lock, so that two overlapping extractions of a project
// cannot both store the same new skill). Failures come back as the texts the
// extraction reports or logs (target "ormelk::ai::skill").
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ai/skills/reply.hpp"

namespace ormelk::ai {

// Messages a session must gain after a skill extraction before the next.
inline constexpr std::int64_t kNewMessagesForSkills = 25;
// Least weighted word-set similarity at which a stored skill is the same.
inline constexpr double kSkillMatchSimilarity = 0.7;

// True when the session was extracted before and has gained fewer than 25
// messages since (a count that fell counts as fewer). A session that cannot
// be read is not skipped.
bool read_skill_extraction_status(SQLite::Database& connection, const std::string& session_id);

struct SkillSessionTranscript {
  std::string transcript;
  std::string project_id;
};

// The session's project and transcript text. Errors: "Session not found:
// {}" ("Query returned no rows" for a missing session), the database's text
// when the messages cannot be read, "Not enough messages for extraction ({}
// < {})" with the number of lines and 25.
std::variant<SkillSessionTranscript, std::string> load_skill_transcript(
    SQLite::Database& connection, const std::string& session_id);

// The stored skill of the project that the new one repeats: the one of
// exactly the same name, else the first whose text_similarity with the new
// name and description reaches 0.7 (logged at debug). Error: the database's
// text when the project's skills cannot be read.
std::variant<std::optional<std::int64_t>, std::string> find_existing_skills(
    SQLite::Database& connection, const std::string& project_id, const std::string& name,
    const std::string& description);

enum class SkillFate {
  Matched,  // a stored skill; this session linked to it
  Created,  // stored as a new skill (even when its link failed)
  Dropped,  // the insert failed
};

// Handles one returned skill: links the session to the stored skill it
// repeats, or stores it (extracted_at now) and links it. Failures are logged
// at warn and never thrown.
SkillFate store_extracted_skill(SQLite::Database& connection, const std::string& project_id,
                                const std::string& session_id, const RawSkill& skill);

}  // namespace ormelk::ai
