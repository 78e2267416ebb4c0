/*
 * Runs a skill extraction from the session check to the final stamp, as one coroutine whose steps
 * each wait for the one before. Database work goes through run_db_blocking and reply parsing
 * through run_blocking, while the AI tool is reached only through the SkillTools callbacks. A step
 * that yields an error text ends the run through ended, before anything is stored or stamped. The
 * job function hands the extraction to run_counting_job as callbacks.
 */
#include "ai/skills/extraction.hpp"

#include "ai/cli/run.hpp"
#include "ai/skills/prompt.hpp"
#include "ai/skills/reply.hpp"
#include "ai/skills/steps.hpp"
#include "base/log.hpp"
#include "db/blocking.hpp"
#include "db/skill_queries.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::ai {
namespace {

constexpr std::string_view kTarget = "ormelk::ai::skill";

SkillExtractionOutcome ended(std::string session_id, std::string error) {
  return SkillExtractionOutcome{std::move(session_id), std::move(error), 0, 0};
}

}  // namespace

// Both callbacks hold their own share of the registry, so it lives as long as the tools do.
SkillTools default_skill_tools(std::shared_ptr<platform::ChildGroups> children) {
  return SkillTools{
      [children] { return check_ai_cli(children); },
      [children](AiCliStatus status, std::string prompt, std::chrono::milliseconds timeout) {
        return run_ai_cli(children, std::move(status), std::move(prompt), timeout);
      }};
}

boost::asio::awaitable<SkillExtractionOutcome> extract_skills(std::shared_ptr<db::Database> db,
                                                              std::string session_id, bool force,
                                                              SkillTools tools) {
  if (!force) {
    // The database callbacks here capture the session id by value, so they do not depend on this
    // coroutine's variables.
    auto status = [session_id](SQLite::Database& connection) {
      return read_skill_extraction_status(connection, session_id);
    };
    // True means there is nothing to do: the run ends as a success with zero counts, not as an
    // error.
    if (co_await db::run_db_blocking(*db, std::move(status))) {
      base::log_debug(kTarget,
                      "Session {} already extracted with no significant new content, skipping",
                      session_id);
      co_return SkillExtractionOutcome{session_id, std::nullopt, 0, 0};
    }
  }
  // Checked before the transcript is loaded, so a missing tool costs no transcript read.
  AiCliStatus cli = co_await tools.check_cli();
  if (!cli.installed) co_return ended(session_id, "Claude Code CLI not installed");

  auto load = [session_id](SQLite::Database& connection) {
    return load_skill_transcript(connection, session_id);
  };
  auto loaded = co_await db::run_db_blocking(*db, std::move(load));
  if (auto* error = std::get_if<std::string>(&loaded)) co_return ended(session_id, *error);
  // These names refer into loaded, which must stay alive and unchanged while they are used.
  auto& [transcript, project_id] = std::get<SkillSessionTranscript>(loaded);

  std::string prompt = build_skill_prompt(transcript);
  const std::chrono::milliseconds limit = kSkillCliTimeout;
  auto run = tools.run_cli(std::move(cli), std::move(prompt), limit);
  AiText answer = co_await std::move(run);
  if (answer.error) co_return ended(session_id, *answer.error);

  // A reply may be megabytes of JSON: read on the blocking pool.
  auto parse = [text = std::move(answer.text)] { return parse_skills_json(text); };
  auto parsed = co_await runtime::run_blocking(std::move(parse));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    co_return ended(session_id, "Failed to parse skills: " + *error);
  }
  auto& skills = std::get<std::vector<RawSkill>>(parsed);
  // The surplus is dropped from the end, so the reply's own order decides which skills are kept.
  // The warning comes before the resize because it needs the original count.
  if (skills.size() > kMaxSkillsPerReply) {
    base::log_warn(kTarget, "Reply for {} held {} skills: took the first {}, dropped {}",
                   short_session_id(session_id), skills.size(), kMaxSkillsPerReply,
                   skills.size() - kMaxSkillsPerReply);
    skills.resize(kMaxSkillsPerReply);
  }
  SkillExtractionOutcome outcome{session_id, std::nullopt, 0, 0};
  // Skills are stored one at a time, each in its own database call that ends before the next
  // begins. What earlier calls stored is not undone here if a later one throws.
  for (auto& skill : skills) {
    auto store = [project_id, session_id, skill = std::move(skill)](SQLite::Database& connection) {
      return store_extracted_skill(connection, project_id, session_id, skill);
    };
    const SkillFate fate = co_await db::run_db_blocking(*db, std::move(store));
    // A fate other than these two adds to neither count, so the counts may sum to less than the
    // number of skills.
    if (fate == SkillFate::Created) ++outcome.skills_created;
    if (fate == SkillFate::Matched) ++outcome.skills_matched;
  }

  // Reached even when the reply held no skills, so an empty answer also stamps the session. The
  // early error returns skip it. A failure to stamp is swallowed, so the outcome still carries its
  // counts.
  auto mark = [session_id](SQLite::Database& connection) {
    try {
      db::mark_skills_extracted(connection, session_id);
    } catch (const std::exception&) {
      // The stamps stay as they were; the next run extracts again.
    }
  };
  co_await db::run_db_blocking(*db, std::move(mark));
  co_return outcome;
}

boost::asio::awaitable<void> skill_extraction_task(std::shared_ptr<db::Database> db,
                                                   AiEventSink events, std::string session_id,
                                                   bool force, AiTaskPermit permit,
                                                   SkillTools tools, JobStarter starter) {
  // The call passes copies of the captures, and extract_skills takes its arguments by value, so
  // the running extraction does not depend on this closure staying alive.
  auto run = [db = std::move(db), session_id, force, tools = std::move(tools)] {
    return extract_skills(db, session_id, force, tools);
  };
  auto failed = [](std::string id, std::string error) {
    return SkillExtractionOutcome{std::move(id), std::move(error), 0, 0};
  };
  auto count = [](const SkillExtractionOutcome& result) { return result.skills_created; };
  CountingJob<SkillExtractionOutcome> job{AiJob::Skill,   "skill", "skills",
                                          std::move(run), failed,  count};
  // Awaited rather than returned, so this frame, and the permit in it, lasts until the job has
  // finished.
  co_await run_counting_job(std::move(events), std::move(session_id), std::move(job), starter);
}

}  // namespace ormelk::ai
