// What AI jobs report while they run: one start, then exactly one complete or
// error report per job, each about one session.
//
// The jobs hand their reports to an AiEventSink and know nothing of where
// they go; the HTTP layer turns them into the event stream's AI events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace ormelk::ai
