// The background job of a written single-shot export, and the tool look-up
// every export route starts with.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "ai/cli/ai_call.hpp"
#include "ai/cli/outcome.hpp"
#include "ai/cli/status.hpp"
#include "ai/exports/format.hpp"
#include "ai/job_events.hpp"
#include "ai/queue.hpp"

namespace ormelk::ai {

// A fresh look-up of the AI tool (nothing cached, its probes registered in
// `children`): its status when installed, else the failure kAiToolMissing.
boost::asio::awaitable<Outcome<AiCliStatus>> resolve_export_cli(
    std::shared_ptr<platform::ChildGroups> children);

// What the generate route hands to the job. The content is moved in; the
// permit is held until the job's last report.
struct ExportJob {
  std::string session_id;   // as the client sent it, never looked up
  std::string format_text;  // the format name as received
  ExportFormat format = ExportFormat::TechnicalSummary;
  std::string raw_content;
  AiCall ai;
  AiTaskPermit permit;
  AiEventSink events;
};

// ExportStart, then generate_export, then ExportComplete with its reply or
// (after the ERROR log line "Export generation failed: {}", target
// "ormelk::api::export_routes") ExportError with its failure text.
boost::asio::awaitable<void> export_generation_task(ExportJob job);

}  // namespace ormelk::ai
