/*
 * Runs a written export as a background job that reports its progress as events, and looks up the
 * AI tool for the export routes. export_generation_task sends the start report, awaits
 * guarded_export and closes with a complete or an error report. Because guarded_export turns a
 * throw into a failed Outcome, thrown and returned failures leave by the same branch.
 */
#include "ai/exports/task.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "ai/exports/jobs.hpp"
#include "base/log.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "ormelk::api::export_routes";

// generate_export; a fault inside it becomes the failure text.
asio::awaitable<Outcome<ExportResponse>> guarded_export(AiCall ai, ExportFormat format,
                                                        std::string raw_content) {
  std::string fault;
  try {
    auto run = generate_export(std::move(ai), format, std::move(raw_content));
    // Awaited inside the try on purpose: the coroutine's exceptions surface at the co_await, so
    // handing the awaitable out unawaited would bypass both handlers.
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown failure";
  }
  co_return Outcome<ExportResponse>::fail(std::move(fault));
}

}  // namespace

asio::awaitable<Outcome<AiCliStatus>> resolve_export_cli(
    std::shared_ptr<platform::ChildGroups> children) {
  auto find = find_ai_cli(std::move(children));
  std::optional<AiCliStatus> status = co_await std::move(find);
  if (!status) co_return Outcome<AiCliStatus>::fail(std::string(kAiToolMissing));
  co_return std::move(*status);
}

asio::awaitable<void> export_generation_task(ExportJob job) {
  // Copies the id and format text, since the closing report still needs them and moves them out of
  // `job`.
  report(job.events, AiJobEvent::export_start(job.session_id, job.format_text));
  auto run = guarded_export(std::move(job.ai), job.format, std::move(job.raw_content));
  Outcome<ExportResponse> done = co_await std::move(run);
  if (!done.ok()) {
    base::log_error(kTarget, "Export generation failed: {}", done.error());
    report(job.events, AiJobEvent::export_error(std::move(job.session_id),
                                                std::move(job.format_text), done.error()));
    co_return;
  }
  ExportResponse& r = done.value();
  report(job.events, AiJobEvent::export_complete(std::move(job.session_id), std::move(r.format),
                                                 std::move(r.content), std::move(r.provider),
                                                 r.generation_time_ms));
}

}  // namespace ormelk::ai
