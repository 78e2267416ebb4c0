// What AI jobs report while they run: one start, then exactly one complete or
// error report per job, each about one session.
//
// The jobs hand their reports to an AiEventSink and know nothing of where
// they go; the HTTP layer turns them into the event stream's AI events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/events.hpp"

namespace SQLite {
class Database;
}

namespace ormelk::ai {

enum class AiJob { Title, Memory, Skill, Markers, Export };

struct AiJobEvent {
  enum class Stage { Start, Complete, Error };

  AiJob job = AiJob::Title;
  Stage stage = Stage::Start;
  std::string session_id;   // always the whole id
  std::string text;         // Complete of a title: the title; of an export: the
                            // content; Error: the error text
  std::uint64_t count = 0;  // Complete of memories, skills and markers; of an
                            // export: generation_time_ms
  std::string format;       // exports: the format name as the client sent it
  std::string provider;     // Complete of an export

  static AiJobEvent start(AiJob job, std::string session_id) {
    return {job, Stage::Start, std::move(session_id), {}, 0, {}, {}};
  }
  static AiJobEvent title_complete(std::string session_id, std::string title) {
    return {AiJob::Title, Stage::Complete, std::move(session_id), std::move(title), 0, {}, {}};
  }
  static AiJobEvent count_complete(AiJob job, std::string session_id, std::uint64_t count) {
    return {job, Stage::Complete, std::move(session_id), {}, count, {}, {}};
  }
  static AiJobEvent error(AiJob job, std::string session_id, std::string error) {
    return {job, Stage::Error, std::move(session_id), std::move(error), 0, {}, {}};
  }
  static AiJobEvent export_start(std::string session_id, std::string format) {
    return {AiJob::Export, Stage::Start, std::move(session_id), {}, 0, std::move(format), {}};
  }
  static AiJobEvent export_complete(std::string session_id, std::string format, std::string content,
                                    std::string provider, std::uint64_t generation_time_ms) {
    return {AiJob::Export,      Stage::Complete,   std::move(session_id), std::move(content),
            generation_time_ms, std::move(format), std::move(provider)};
  }
  static AiJobEvent export_error(std::string session_id, std::string format, std::string error) {
    return {AiJob::Export,
            Stage::Error,
            std::move(session_id),
            std::move(error),
            0,
            std::move(format),
            {}};
  }
};

// Sends one report without waiting and never fails; an empty sink drops it.
using AiEventSink = std::function<void(AiJobEvent)>;

inline void report(const AiEventSink& sink, AiJobEvent event) {
  if (sink) sink(std::move(event));
}

// The event bridge: the reports of AI jobs as the event stream's AI events.
model::AiEvent to_ai_event(AiJobEvent event);

// A sink that sends every report through `send` as a shared AiEvent; empty
// when `send` is.
AiEventSink ai_event_sink(model::AiEventSender send);

// Starts a job on the calling task's executor without waiting for it.
boost::asio::awaitable<void> spawn_job(boost::asio::awaitable<void> job);

// A session id for log lines: its first 8 bytes, cut back to a character
// boundary.
std::string short_session_id(std::string_view session_id);

// A session job that ends in a count: the memory and skill extractions.
// `Result` carries `session_id` and an optional `error`.
template <class Result>
struct CountingJob {
  AiJob job = AiJob::Memory;
  std::string_view feature;  // "memory": what was extracted, in log lines
  std::string_view items;    // "memories": what the count counts, in log lines
  // The feature's run: load the transcript, call the tool, parse the reply,
  // store.
  std::function<boost::asio::awaitable<Result>()> run;
  // The result of a run that threw, with the fault's text.
  std::function<Result(std::string session_id, std::string error)> failed;
  // What the complete report counts.
  std::function<std::uint64_t(const Result&)> count;
};

// Who started a counting job: a route (a failure logged at warn under
// "ormelk::ai::{feature}") or the automatic triggering (its outcome logged
// under "ormelk::ai::auto_trigger").
enum class JobStarter { Route, AutoTrigger };

void log_auto_trigger_outcome(std::string_view feature, std::string_view items,
                              std::string_view session_id, const std::optional<std::string>& error,
                              std::uint64_t count);

// "Memory extraction failed for {short id}: {error}" (the feature's name in
// front) at warn.
void log_route_job_failure(std::string_view feature, std::string_view session_id,
                           const std::string& error);

// The one way such a job runs: the start report, the run (a throw inside it
// becomes the error text, "unknown failure" when it has none), the log
// lines of its starter, then exactly one complete or error report.
template <class Result>
boost::asio::awaitable<void> run_counting_job(AiEventSink events, std::string session_id,
                                              CountingJob<Result> job, JobStarter starter) {
  report(events, AiJobEvent::start(job.job, session_id));
  std::optional<Result> result;
  std::string fault;
  try {
    auto run = job.run();
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
  }
  if (!result) result = job.failed(session_id, fault.empty() ? "unknown failure" : fault);
  const std::uint64_t count = result->error ? 0 : job.count(*result);
  if (starter == JobStarter::AutoTrigger) {
    log_auto_trigger_outcome(job.feature, job.items, result->session_id, result->error, count);
  } else if (result->error) {
    log_route_job_failure(job.feature, result->session_id, *result->error);
  }
  if (result->error) {
    report(events, AiJobEvent::error(job.job, result->session_id, *result->error));
  } else {
    report(events, AiJobEvent::count_complete(job.job, result->session_id, count));
  }
}

// The project of the session whose transcript a job loads: its id, or the
// text that ends the job ("Session not found: ...").
struct JobProject {
  std::string project_id;
  std::optional<std::string> error;
};
JobProject load_job_project(SQLite::Database& connection, const std::string& session_id);

}  // namespace ormelk::ai
