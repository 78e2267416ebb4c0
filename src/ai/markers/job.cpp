/*
 * Runs detection for one session and frames it with job events. The task reports the start, awaits
 * a guarded run that looks up the tool, binds it and calls detect_markers, then reports the stored
 * count or the error text. The guard turns exceptions into a result, so the closing report follows
 * a run that threw as well.
 */
#include "ai/markers/job.hpp"

#include <exception>
#include <utility>

#include "ai/cli/call.hpp"
#include "ai/markers/detection.hpp"
#include "ai/markers/store.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

asio::awaitable<MarkerRunResult> guarded_detection(std::shared_ptr<db::Database> db,
                                                   std::string session_id, MarkerJobTools tools) {
  std::string fault;
  try {
    auto find = tools.find_cli();
    std::optional<AiCliStatus> cli = co_await std::move(find);
    // Without a tool an empty AiCall is passed on instead of returning here, so detect_markers
    // itself yields the error for that case.
    MarkerDetection job{cli ? tools.connect(std::move(*cli)) : AiCall{},
                        database_marker_store(std::move(db)), tools.console};
    // The id is copied, not moved, because the return after the handlers still needs it when the
    // run throws.
    auto run = detect_markers(std::move(job), session_id);
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown failure";
  }
  co_return MarkerRunResult{std::move(session_id), 0, std::move(fault)};
}

}  // namespace

MarkerJobTools default_marker_tools(ConsoleSink console,
                                    std::shared_ptr<platform::ChildGroups> children) {
  // Both functions hold their own share of `children`, so it outlives this call for as long as
  // either is kept.
  return MarkerJobTools{
      [children] { return find_ai_cli(children); },
      [children](AiCliStatus status) { return cli_ai_call(children, std::move(status)); },
      std::move(console)};
}

// The body never touches `permit`: as a by-value parameter it lives in the coroutine frame and is
// therefore held across the awaits and the last report.
asio::awaitable<void> marker_detection_task(std::shared_ptr<db::Database> db, AiEventSink events,
                                            std::string session_id, AiTaskPermit permit,
                                            MarkerJobTools tools) {
  report(events, AiJobEvent::start(AiJob::Markers, session_id));
  auto run = guarded_detection(std::move(db), session_id, std::move(tools));
  MarkerRunResult result = co_await std::move(run);
  if (result.error) {
    report(events, AiJobEvent::error(AiJob::Markers, session_id, std::move(*result.error)));
  } else {
    report(events, AiJobEvent::count_complete(AiJob::Markers, session_id, result.count));
  }
}

}  // namespace ormelk::ai
