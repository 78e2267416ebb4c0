/*
 * Links AI jobs to the event stream and the log. A sink from ai_event_sink passes each AiJobEvent
 * through to_ai_event, which chooses the model event by job and stage, and sends the result on.
 * The other helpers serve the jobs themselves: starting one detached, finding the session's
 * project, and logging how a counting job ended. Log lines carry a shortened session id, while
 * events keep the one they were given.
 */
#include "ai/job_events.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/memory_queries.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::ai {

using Stage = AiJobEvent::Stage;
using namespace model;

// Taken by value so that its strings can be moved into the result. In each case Start and Complete
// are tested first and whatever is left counts as an error, so a new stage would be reported as an
// error until it gets its own test.
model::AiEvent to_ai_event(AiJobEvent e) {
  std::string& id = e.session_id;
  switch (e.job) {
    case AiJob::Title:
      if (e.stage == Stage::Start) return TitleStart{std::move(id)};
      if (e.stage == Stage::Complete) return TitleComplete{std::move(id), std::move(e.text)};
      return TitleError{std::move(id), std::move(e.text)};
    case AiJob::Memory:
      if (e.stage == Stage::Start) return MemoryStart{std::move(id)};
      if (e.stage == Stage::Complete) return MemoryComplete{std::move(id), e.count};
      return MemoryError{std::move(id), std::move(e.text)};
    case AiJob::Skill:
      if (e.stage == Stage::Start) return SkillStart{std::move(id)};
      if (e.stage == Stage::Complete) return SkillComplete{std::move(id), e.count};
      return SkillError{std::move(id), std::move(e.text)};
    case AiJob::Markers:
      if (e.stage == Stage::Start) return MarkersStart{std::move(id)};
      if (e.stage == Stage::Complete) return MarkersComplete{std::move(id), e.count};
      return MarkersError{std::move(id), std::move(e.text)};
    case AiJob::Export:
      if (e.stage == Stage::Start) return ExportStart{std::move(id), std::move(e.format)};
      if (e.stage == Stage::Complete) {
        return ExportComplete{std::move(id), std::move(e.format), std::move(e.text),
                              std::move(e.provider), e.count};
      }
      return ExportError{std::move(id), std::move(e.format), std::move(e.text)};
  }
  // Not reached for the declared jobs, as each case returns; it gives the function a value should
  // the enum hold something else.
  return TitleError{std::move(id), std::move(e.text)};
}

AiEventSink ai_event_sink(model::AiEventSender send) {
  // An empty sender must give an empty sink: report() tests only the sink, and a lambda around an
  // empty sender would pass that test and then call it.
  if (!send) return {};
  return [send = std::move(send)](AiJobEvent event) {
    send(share_ai_event(to_ai_event(std::move(event))));
  };
}

boost::asio::awaitable<void> spawn_job(boost::asio::awaitable<void> job) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn_detached(ex, std::move(job));
}

std::string short_session_id(std::string_view session_id) {
  return std::string(base::cut_bytes(session_id, 8));
}

JobProject load_job_project(SQLite::Database& connection, const std::string& session_id) {
  try {
    auto found = db::load_session_project_id(connection, session_id);
    // A missing row arrives as an empty result and not as an exception, so it gets the same
    // "Session not found: " prefix by hand that a failed query gets below.
    if (!found) return {{}, std::string("Session not found: Query returned no rows")};
    return {std::move(*found), std::nullopt};
  } catch (const base::ServiceError& error) {
    return {{}, "Session not found: " + error.detail()};
  }
}

void log_auto_trigger_outcome(std::string_view feature, std::string_view items,
                              std::string_view session_id, const std::optional<std::string>& error,
                              std::uint64_t count) {
  constexpr const char* kAutoTarget = "ormelk::ai::auto_trigger";
  if (error) {
    base::log_warn(kAutoTarget, "Auto-trigger: {} extraction failed for {}: {}", feature,
                   short_session_id(session_id), *error);
  } else {
    base::log_info(kAutoTarget, "Auto-trigger: extracted {} {} for {}", count, items,
                   short_session_id(session_id));
  }
}

void log_route_job_failure(std::string_view feature, std::string_view session_id,
                           const std::string& error) {
  const std::string target = fmt::format("ormelk::ai::{}", feature);
  std::string name(feature);
  // Raises an ASCII lower-case first letter by the distance of 32 between 'a' (97) and 'A' (65):
  // "memory" becomes "Memory". The log target keeps the name as it was passed.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  base::log_warn(target, "{} extraction failed for {}: {}", name, short_session_id(session_id),
                 error);
}

}  // namespace ormelk::ai
