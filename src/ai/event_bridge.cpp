/*
 * Translates job reports into the event model's types and wraps a sender so that jobs can report
 * to it directly. The sink passes each report through to_ai_event, which picks the event type by
 * job and then by stage, and hands the shared result to the sender.
 */
#include "ai/event_bridge.hpp"

#include <utility>

namespace ormelk::ai {

using Stage = AiJobEvent::Stage;
using namespace model;

model::AiEvent to_ai_event(AiJobEvent e) {
  // Refers into the by-value parameter, so the returned event can take over the string without a
  // copy.
  std::string& id = e.session_id;
  switch (e.job) {
    case AiJob::Title:
      if (e.stage == Stage::Start) return TitleStart{std::move(id)};
      if (e.stage == Stage::Complete) return TitleComplete{std::move(id), std::move(e.text)};
      // Any stage other than Start and Complete ends up as the error event, with text as its
      // message.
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
  // Reached only when job holds none of the values handled above.
  return TitleError{std::move(id), std::move(e.text)};
}

AiEventSink ai_event_sink(model::AiEventSender send) {
  if (!send) return {};
  return [send = std::move(send)](AiJobEvent event) {
    send(share_ai_event(to_ai_event(std::move(event))));
  };
}

}  // namespace ormelk::ai
