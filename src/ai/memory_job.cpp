/*
 * Wraps a memory extraction in progress events for its listeners. Both tasks report the start,
 * await guarded_extraction and pass its result to report_result; the automatic one also logs the
 * outcome before that last report. Because the guard turns exceptions into a result with an error,
 * a failed extraction still gets its closing event.
 */
#include "ai/memory_job.hpp"

#include <exception>
#include <utility>

#include "ai/title_job.hpp"
#include "base/log.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

constexpr const char* kAutoTarget = "ormelk::ai::auto_trigger";

// The extraction's result; a fault inside it (a database job that threw)
// becomes the error text.
asio::awaitable<MemoryExtractionResult> guarded_extraction(std::shared_ptr<db::Database> db,
                                                           std::string session_id, bool force,
                                                           MemoryTools tools) {
  // Stays empty when the exception is not a std::exception or carries no text; the result then
  // says "unknown failure".
  std::string fault;
  try {
    // session_id is copied here, not moved, because the error result below still needs it.
    auto run = extract_memories(std::move(db), session_id, std::nullopt, force, std::move(tools));
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
  }
  co_return MemoryExtractionResult{std::move(session_id), 0, 0,
                                   fault.empty() ? "unknown failure" : fault};
}

void report_result(const AiEventSink& events, const MemoryExtractionResult& result) {
  // An error takes precedence: a count in the same result is not reported.
  if (result.error) {
    report(events, AiJobEvent::error(AiJob::Memory, result.session_id, *result.error));
  } else {
    report(events,
           AiJobEvent::count_complete(AiJob::Memory, result.session_id, result.memories_extracted));
  }
}

}  // namespace

// The body never touches permit. As a by-value coroutine parameter it lives in the coroutine
// frame, which is what holds it across the co_await; a reference would not keep it.
asio::awaitable<void> memory_extraction_task(std::shared_ptr<db::Database> db, AiEventSink events,
                                             std::string session_id, bool force,
                                             AiTaskPermit permit, MemoryTools tools) {
  report(events, AiJobEvent::start(AiJob::Memory, session_id));
  auto run = guarded_extraction(std::move(db), session_id, force, std::move(tools));
  const MemoryExtractionResult result = co_await std::move(run);
  report_result(events, result);
}

asio::awaitable<void> auto_memory_task(std::shared_ptr<db::Database> db, AiEventSink events,
                                       std::string session_id, AiTaskPermit permit,
                                       MemoryTools tools) {
  report(events, AiJobEvent::start(AiJob::Memory, session_id));
  // The session id is passed as a copy since the log lines after the await still use it.
  auto run = guarded_extraction(std::move(db), session_id, false, std::move(tools));
  const MemoryExtractionResult result = co_await std::move(run);
  if (result.error) {
    base::log_warn(kAutoTarget, "Auto-trigger: memory extraction failed for {}: {}",
                   short_session_id(session_id), *result.error);
  } else {
    base::log_info(kAutoTarget, "Auto-trigger: extracted {} memories for {}",
                   result.memories_extracted, short_session_id(session_id));
  }
  report_result(events, result);
}

}  // namespace ormelk::ai
