// The memory extraction jobs: run one extraction while holding an AI task
// permit and report MemoryStart followed by exactly one MemoryComplete (the
// number of memories stored, 0 for a session that needed no run) or
// MemoryError (the run's error text). The permit is given back when the job
// ends, after its last report; embedding jobs the run started may go on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ai/job_events.hpp"
#include "ai/memory_extraction.hpp"
#include "ai/queue.hpp"

namespace ormelk::ai {

// The job of the extraction route: no log lines of its own.
boost::asio::awaitable<void> memory_extraction_task(std::shared_ptr<db::Database> db,
                                                    AiEventSink events, std::string session_id,
                                                    bool force, AiTaskPermit permit,
                                                    MemoryTools tools);

// The job of the automatic triggering (force off), which also logs its
// outcome under "ormelk::ai::auto_trigger".
boost::asio::awaitable<void> auto_memory_task(std::shared_ptr<db::Database> db, AiEventSink events,
                                              std::string session_id, AiTaskPermit permit,
                                              MemoryTools tools);

}  // namespace ormelk::ai
