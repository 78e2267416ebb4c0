// One skill extraction for one session of the database.
//
// Decides whether the session needs one, locates the AI tool, builds the
// prompt from the session's transcript, runs the tool for up to 120
// seconds, and for every skill of its reply links the session to the stored
// skill it repeats or stores it as a new skill of the project; then stamps
// the session. The caller holds an AI task permit for the whole run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/cli/ai_text.hpp"
#include "ai/cli/status.hpp"
#include "ai/job_events.hpp"
#include "ai/queue.hpp"
#include "db/database.hpp"

namespace ormelk::ai {

struct SkillExtractionOutcome {
  std::string session_id;
  // Set when the run ended before the skills; both counts are then 0.
  std::optional<std::string> error;
  std::uint64_t skills_created = 0;
  std::uint64_t skills_matched = 0;
};

// What an extraction uses of the world outside the database: locating and
// running the AI tool. Tests replace them; default_skill_tools() gives the
// real ones, with the tool's runs registered in `children`.
struct SkillTools {
  std::function<boost::asio::awaitable<AiCliStatus>()> check_cli;
  std::function<boost::asio::awaitable<AiText>(AiCliStatus, std::string, std::chrono::milliseconds)>
      run_cli;
};

SkillTools default_skill_tools(std::shared_ptr<platform::ChildGroups> children);

// Time the AI tool has to answer a skill prompt.
inline constexpr std::chrono::seconds kSkillCliTimeout{120};

// Never fails otherwise: a failure that ends the run is `error`, failures
// of single skills are log lines (target "ormelk::ai::skill"). `force`
// skips the test whether the session needs a run, and nothing else.
boost::asio::awaitable<SkillExtractionOutcome> extract_skills(std::shared_ptr<db::Database> db,
                                                              std::string session_id, bool force,
                                                              SkillTools tools);

// The skill extraction job: runs one extraction while holding an AI task
// permit and reports SkillStart followed by exactly one SkillComplete (the
// number of skills newly stored, 0 for a session that needed no run) or
// SkillError (the run's error text). The permit is given back when the job
// ends, after its last report.
// `starter` is the extraction route (no log lines of its own) or the
// automatic triggering (force off), which also logs the outcome.
boost::asio::awaitable<void> skill_extraction_task(std::shared_ptr<db::Database> db,
                                                   AiEventSink events, std::string session_id,
                                                   bool force, AiTaskPermit permit,
                                                   SkillTools tools, JobStarter starter);

}  // namespace ormelk::ai
