// One memory extraction for one session of the database.
//
// Decides whether the session needs one, locates the AI tool, builds the
// prompt from the session's transcript, runs the tool for up to 120
// seconds, keeps the candidates of its reply that are confident enough and
// not already known to the project, stores each, starts its embedding and
// stamps the session. The caller holds an AI task permit for the whole run.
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
#include "ai/memories/embedding.hpp"
#include "ai/queue.hpp"
#include "db/database.hpp"

namespace ormelk::ai {

struct MemoryExtractionResult {
  std::string session_id;
  std::uint64_t memories_extracted = 0;
  std::uint64_t memories_skipped = 0;
  // Set when the run ended before the candidates; both counts are then 0.
  std::optional<std::string> error;
};

// What an extraction uses of the world outside the database: locating and
// running the AI tool, and embedding a stored memory's text. Tests replace
// them; default_memory_tools() gives the real ones, with the tool's runs
// registered in `children`.
struct MemoryTools {
  std::function<boost::asio::awaitable<AiCliStatus>()> check_cli;
  std::function<boost::asio::awaitable<AiText>(AiCliStatus, std::string, std::chrono::milliseconds)>
      run_cli;
  MemoryEmbedder embed;
};

MemoryTools default_memory_tools(std::shared_ptr<platform::ChildGroups> children);

// Time the AI tool has to answer a memory prompt.
inline constexpr std::chrono::seconds kMemoryCliTimeout{120};
// Candidates below this confidence are dropped (0.7 itself passes).
inline constexpr double kMemoryConfidenceFloor = 0.7;

// Never fails otherwise: every failure ends in `error` or in a log line
// (target "ormelk::ai::memory"). Without `cli_status` the run locates the
// tool itself; `force` skips the test whether the session needs a run.
boost::asio::awaitable<MemoryExtractionResult> extract_memories(
    std::shared_ptr<db::Database> db, std::string session_id, std::optional<AiCliStatus> cli_status,
    bool force, MemoryTools tools);

// The memory extraction job: runs one extraction while holding an AI task
// permit and reports MemoryStart followed by exactly one MemoryComplete (the
// number of memories stored, 0 for a session that needed no run) or
// MemoryError (the run's error text). The permit is given back when the job
// ends, after its last report; embedding jobs the run started may go on.
// `starter` is the extraction route (no log lines of its own) or the
// automatic triggering (force off), which also logs the outcome.
boost::asio::awaitable<void> memory_extraction_task(std::shared_ptr<db::Database> db,
                                                    AiEventSink events, std::string session_id,
                                                    bool force, AiTaskPermit permit,
                                                    MemoryTools tools, JobStarter starter);

}  // namespace ormelk::ai
