// The skill extraction jobs: run one extraction while holding an AI task
// permit and report SkillStart followed by exactly one SkillComplete (the
// number of skills newly stored, 0 for a session that needed no run) or
// SkillError (the run's error text). The permit is given back when the job
// ends, after its last report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ai/job_events.hpp"
#include "ai/queue.hpp"
#include "ai/skill_extraction.hpp"

namespace ormelk::ai {

// The job of the extraction route: no log lines of its own.
boost::asio::awaitable<void> skill_extraction_task(std::shared_ptr<db::Database> db,
                                                   AiEventSink events, std::string session_id,
                                                   bool force, AiTaskPermit permit,
                                                   SkillTools tools);

// The job of the automatic triggering (force off), which also logs its
// outcome under "ormelk::ai::auto_trigger".
boost::asio::awaitable<void> auto_skill_task(std::shared_ptr<db::Database> db, AiEventSink events,
                                             std::string session_id, AiTaskPermit permit,
                                             SkillTools tools);

}  // namespace ormelk::ai
