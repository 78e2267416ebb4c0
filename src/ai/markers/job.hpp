// The marker detection job: one detection run for one session while holding
// an AI task permit, reported as MarkersStart followed by exactly one
// MarkersComplete (the number of markers stored; 0 for a session below the
// size floor or one in which nothing was found) or MarkersError (the text of
// the failure, as its console line gives it). The permit is given back when
// the job ends, after its last report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/cli/ai_call.hpp"
#include "ai/cli/status.hpp"
#include "ai/job_events.hpp"
#include "ai/markers/console_sink.hpp"
#include "ai/queue.hpp"

namespace ormelk::db {
struct Database;
}

namespace ormelk::ai {

// What the job works with besides the database: the tool look-up (awaited,
// so no runtime thread waits for it), the binding of a found tool to the
// AiCall seam, and where the "[markers] ..." lines go.
struct MarkerJobTools {
  std::function<boost::asio::awaitable<std::optional<AiCliStatus>>()> find_cli;
  std::function<AiCall(AiCliStatus)> connect;
  ConsoleSink console;
};

// find_ai_cli, cli_ai_call (the tool's runs registered in `children`) and
// the given console.
MarkerJobTools default_marker_tools(ConsoleSink console,
                                    std::shared_ptr<platform::ChildGroups> children);

// Writes no log line of its own. A fault inside the run (a job that threw)
// becomes MarkersError with its text.
boost::asio::awaitable<void> marker_detection_task(std::shared_ptr<db::Database> db,
                                                   AiEventSink events, std::string session_id,
                                                   AiTaskPermit permit, MarkerJobTools tools);

}  // namespace ormelk::ai
