/*
 * Wraps a skill extraction in job events. Both tasks report a start, await guarded_extraction,
 * which turns exceptions into an outcome with an error, and pass that outcome to report_outcome
 * for the closing event. The automatic task differs by never forcing a run and by logging the
 * result before it is reported.
 */
#include "ai/skill_job.hpp"

#include <exception>
#include <utility>

#include "ai/title_job.hpp"
#include "base/log.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

constexpr const char* kAutoTarget = "ormelk::ai::auto_trigger";

// The extraction's outcome; a fault inside it (a database job that threw)
// becomes the error text.
asio::awaitable<SkillExtractionOutcome> guarded_extraction(std::shared_ptr<db::Database> db,
                                                           std::string session_id, bool force,
                                                           SkillTools tools) {
  std::string fault;
  try {
    // The session id is copied, not moved, because the error outcome below still needs it after a
    // throw.
    auto run = extract_skills(std::move(db), session_id, force, std::move(tools));
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
  }
  // Reached only after an exception. The fallback text covers both a throw that is no
  // std::exception and one whose message is empty, so the error is never blank.
  co_return SkillExtractionOutcome{std::move(session_id), fault.empty() ? "unknown failure" : fault,
                                   0, 0};
}

void report_outcome(const AiEventSink& events, const SkillExtractionOutcome& outcome) {
  if (outcome.error) {
    report(events, AiJobEvent::error(AiJob::Skill, outcome.session_id, *outcome.error));
  } else {
    // Only newly stored skills are counted; a run that merely matched stored ones reports 0.
    report(events,
           AiJobEvent::count_complete(AiJob::Skill, outcome.session_id, outcome.skills_created));
  }
}

}  // namespace

// The body never reads the permit: as a coroutine parameter it lives in the frame, which keeps the
// slot taken until the task is over.
asio::awaitable<void> skill_extraction_task(std::shared_ptr<db::Database> db, AiEventSink events,
                                            std::string session_id, bool force, AiTaskPermit permit,
                                            SkillTools tools) {
  report(events, AiJobEvent::start(AiJob::Skill, session_id));
  auto run = guarded_extraction(std::move(db), session_id, force, std::move(tools));
  const SkillExtractionOutcome outcome = co_await std::move(run);
  report_outcome(events, outcome);
}

asio::awaitable<void> auto_skill_task(std::shared_ptr<db::Database> db, AiEventSink events,
                                      std::string session_id, AiTaskPermit permit,
                                      SkillTools tools) {
  report(events, AiJobEvent::start(AiJob::Skill, session_id));
  auto run = guarded_extraction(std::move(db), session_id, false, std::move(tools));
  const SkillExtractionOutcome outcome = co_await std::move(run);
  if (outcome.error) {
    base::log_warn(kAutoTarget, "Auto-trigger: skill extraction failed for {}: {}",
                   short_session_id(session_id), *outcome.error);
  } else {
    // A session that needed no run also lands here, logged as 0 skills.
    base::log_info(kAutoTarget, "Auto-trigger: extracted {} skills for {}", outcome.skills_created,
                   short_session_id(session_id));
  }
  report_outcome(events, outcome);
}

}  // namespace ormelk::ai
