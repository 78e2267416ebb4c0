// Progress events published to event-stream clients.
//
// Publishers build an AppEvent (file watcher, scheduler) or an AiEvent (AI
// jobs) and hand it to their sender without waiting. The channels behind the
// senders carry the records as shared immutable values (SharedAppEvent,
// SharedAiEvent) so that a large payload, such as a finished export, is held
// once however many streams receive it. Plain records only: no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace ormelk::model {

// ---- AppEvent: application events -----------------------------------------

// No publisher yet; a project_id beginning with "watch_" never reaches clients.
struct SessionNew {
  std::string project_id;
  std::string file_path;
  std::string file_name;
};

// A watched transcript grew from previous_size (>= 1) to new_size bytes.
struct SessionChanged {
  std::string session_id;
  std::string file_path;
  std::uint64_t previous_size = 0;
  std::uint64_t new_size = 0;
};

// A transcript was parsed: messages of a full parse, or the session's total
// after an incremental one.
struct SessionParsed {
  std::string session_id;
  std::uint64_t message_count = 0;
};

// Reading or storing a transcript failed.
struct WatcherError {
  std::string file_path;
  std::string error;
};

struct RankingStart {
  std::string project_id;
};

struct RankingComplete {
  std::string project_id;
  std::uint64_t promoted = 0;
  std::uint64_t demoted = 0;
  std::uint64_t removed = 0;
};

struct RankingError {
  std::string project_id;
  std::string error;
};

// task_name: "duplicate_cleanup", "embedding_refresh" or "skill_cleanup".
struct SchedulerTaskStart {
  std::string task_name;
  std::string project_id;
};

struct SchedulerTaskComplete {
  std::string task_name;
  std::string project_id;
  std::string detail;
};

struct SchedulerTaskError {
  std::string task_name;
  std::string project_id;
  std::string error;
};

using AppEvent = std::variant<SessionNew, SessionChanged, SessionParsed, WatcherError, RankingStart,
                              RankingComplete, RankingError, SchedulerTaskStart,
                              SchedulerTaskComplete, SchedulerTaskError>;

// ---- AiEvent: AI job events, each about one session ------------------------

struct TitleStart {
  std::string session_id;
};

struct TitleComplete {
  std::string session_id;
  std::string title;
};

struct TitleError {
  std::string session_id;
  std::string error;
};

struct MemoryStart {
  std::string session_id;
};

struct MemoryComplete {
  std::string session_id;
  std::uint64_t count = 0;
};

struct MemoryError {
  std::string session_id;
  std::string error;
};

struct SkillStart {
  std::string session_id;
};

struct SkillComplete {
  std::string session_id;
  std::uint64_t count = 0;
};

struct SkillError {
  std::string session_id;
  std::string error;
};

struct MarkersStart {
  std::string session_id;
};

struct MarkersComplete {
  std::string session_id;
  std::uint64_t count = 0;
};

struct MarkersError {
  std::string session_id;
  std::string error;
};

struct ExportStart {
  std::string session_id;
  std::string format;
};

// provider: "Claude Code" when the AI tool wrote the content, "none" for raw.
struct ExportComplete {
  std::string session_id;
  std::string format;
  std::string content;
  std::string provider;
  std::uint64_t generation_time_ms = 0;
};

struct ExportError {
  std::string session_id;
  std::string format;
  std::string error;
};

using AiEvent =
    std::variant<TitleStart, TitleComplete, TitleError, MemoryStart, MemoryComplete, MemoryError,
                 SkillStart, SkillComplete, SkillError, MarkersStart, MarkersComplete, MarkersError,
                 ExportStart, ExportComplete, ExportError>;

// ---- What the channels carry ----------------------------------------------

using SharedAppEvent = std::shared_ptr<const AppEvent>;
using SharedAiEvent = std::shared_ptr<const AiEvent>;

// Wraps a record for sending: `sender.send(share_app_event(SessionParsed{id, n}))`.
inline SharedAppEvent share_app_event(AppEvent event) {
  return std::make_shared<const AppEvent>(std::move(event));
}
inline SharedAiEvent share_ai_event(AiEvent event) {
  return std::make_shared<const AiEvent>(std::move(event));
}

// ---- Senders and channels ---------------------------------------------------

// How publishers send: one call per record, never waiting. An event that no
// client receives is dropped; an empty sender drops everything. Start-up
// makes the senders from the two broadcast channels.
using AppEventSender = std::function<void(SharedAppEvent)>;
using AiEventSender = std::function<void(SharedAiEvent)>;

// Records a channel keeps for its slowest receiver, and an event stream for
// a client that stops reading.
inline constexpr std::size_t kEventChannelCapacity = 256;

// Wraps and sends one record when the sender is set.
inline void publish(const AppEventSender& sender, AppEvent event) {
  if (sender) sender(share_app_event(std::move(event)));
}
inline void publish(const AiEventSender& sender, AiEvent event) {
  if (sender) sender(share_ai_event(std::move(event)));
}

}  // namespace ormelk::model
