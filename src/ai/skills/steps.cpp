/*
 * Does the database side of a skill extraction on a connection the caller passes in: it tells
 * whether a session can be skipped, gathers the transcript with its project id, and stores or
 * matches each returned skill. store_extracted_skill ties the helpers together, looking for a
 * stored match before it inserts and linking the session in both cases. A ServiceError from the
 * row reads and writes becomes a return value or a log line, while other exceptions pass through.
 * No transaction is opened in this code, so the lookup and the insert count on the caller to keep
 * other writers out between them.
 */
#include "ai/skills/steps.hpp"

#include <fmt/format.h>

#include "ai/job_events.hpp"
#include "ai/similarity/word_sets.hpp"
#include "ai/skills/prompt.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "db/memory_queries.hpp"
#include "db/skill_queries.hpp"

namespace ormelk::ai {
namespace {

constexpr std::string_view kTarget = "ormelk::ai::skill";

// The link of the session to a skill; the failure's text, or none.
std::optional<std::string> link_skill_session(SQLite::Database& connection, std::int64_t skill_id,
                                              const std::string& session_id) {
  try {
    db::link_skill_session_row(connection, skill_id, session_id);
    return std::nullopt;
  } catch (const base::ServiceError& error) {
    return "Failed to link session to skill: " + error.detail();
  }
}

// The time is taken on each call, so the skills of one reply can carry slightly different stamps.
// The confidence is passed on as the reply gave it, without a range check.
db::NewSkill new_skill(const RawSkill& skill, const std::string& project_id,
                       const std::string& session_id) {
  return db::NewSkill{project_id,
                      session_id,
                      skill.name,
                      skill.description,
                      steps_to_json(skill.steps),
                      skill.confidence,
                      base::now_rfc3339()};
}

}  // namespace

bool read_skill_extraction_status(SQLite::Database& connection, const std::string& session_id) {
  try {
    const auto stamp = db::load_skill_extraction_stamp(connection, session_id);
    // With 40 messages counted at the last extraction, 64 still skip the session (24 < 25) and 65
    // do not. A row without an extraction time has never been extracted and gives false.
    return stamp && stamp->extracted_at &&
           stamp->message_count - stamp->extracted_count < kNewMessagesForSkills;
  } catch (const base::ServiceError&) {
    return false;
  }
}

std::variant<SkillSessionTranscript, std::string> load_skill_transcript(
    SQLite::Database& connection, const std::string& session_id) {
  JobProject project = load_job_project(connection, session_id);
  if (project.error) return std::move(*project.error);
  std::string project_id = std::move(project.project_id);
  SkillTranscript transcript;
  try {
    db::for_each_skill_transcript_row(connection, session_id, [&](const db::SkillTranscriptRow& m) {
      auto line = skill_transcript_line(m.sequence_num, m.role, m.content_preview, m.tool_name,
                                        m.tool_type);
      // Rows that give no line are left out, so the minimum below counts usable lines and not
      // messages: 40 rows with 20 usable ones fail with "(20 < 25)".
      if (line) transcript.add(*line);
    });
  } catch (const base::ServiceError& error) {
    return error.detail();
  }
  if (transcript.lines() < kMinSkillTranscriptLines) {
    return fmt::format("Not enough messages for extraction ({} < {})", transcript.lines(),
                       kMinSkillTranscriptLines);
  }
  // finish() is called on an rvalue and may use the transcript up, so lines() has to be read
  // before this point.
  return SkillSessionTranscript{std::move(transcript).finish(), std::move(project_id)};
}

std::variant<std::optional<std::int64_t>, std::string> find_existing_skills(
    SQLite::Database& connection, const std::string& project_id, const std::string& name,
    const std::string& description) {
  try {
    // Only a hit returns here; a miss goes on to the similarity scan over the project's skills.
    if (auto same = db::find_skill_id_by_name(connection, project_id, name)) return same;
  } catch (const base::ServiceError&) {
    // The scan below decides.
  }
  std::vector<db::StoredSkillText> stored;
  try {
    stored = db::load_project_skill_texts(connection, project_id);
  } catch (const base::ServiceError& error) {
    return error.detail();
  }
  for (const auto& skill : stored) {
    // The first stored skill to reach the threshold wins, not the closest: scores of 0.72 and then
    // 0.95 give the skill with 0.72.
    if (text_similarity(name, description, skill.name, skill.description, kSkillMatchSimilarity)) {
      base::log_debug(kTarget, "Similar skill found: \"{}\" \xE2\x89\x88 \"{}\"", name, skill.name);
      return std::optional<std::int64_t>(skill.id);
    }
  }
  return std::optional<std::int64_t>();
}

SkillFate store_extracted_skill(SQLite::Database& connection, const std::string& project_id,
                                const std::string& session_id, const RawSkill& skill) {
  auto existing = find_existing_skills(connection, project_id, skill.name, skill.description);
  // A failed check does not stop the skill. Control goes on to the insert, so a repeat may be
  // stored but a new skill is not lost.
  if (auto* error = std::get_if<std::string>(&existing)) {
    // The condition tests whether the optional holds an id, not the id's value, so an id of 0
    // would still be a match.
    base::log_warn(kTarget, "Duplicate check failed: {}", *error);
  } else if (auto id = std::get<std::optional<std::int64_t>>(existing)) {
    if (auto failed = link_skill_session(connection, *id, session_id)) {
      base::log_warn(kTarget, "Failed to link session to skill: {}", *failed);
    }
    return SkillFate::Matched;
  }
  std::int64_t id = 0;
  try {
    id = db::insert_skill_row(connection, new_skill(skill, project_id, session_id));
  } catch (const base::ServiceError& error) {
    base::log_warn(kTarget, "Failed to store skill: Failed to insert skill: {}", error.detail());
    return SkillFate::Dropped;
  }
  // The row is already stored at this point, so a failed link is only logged and the fate stays
  // Created.
  if (auto failed = link_skill_session(connection, id, session_id)) {
    base::log_warn(kTarget, "Failed to link session to new skill: {}", *failed);
  }
  return SkillFate::Created;
}

}  // namespace ormelk::ai
