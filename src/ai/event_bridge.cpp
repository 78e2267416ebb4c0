#include "ai/event_bridge.hpp"

#include <utility>

namespace ormelk::ai {

using Stage = AiJobEvent::Stage;
using namespace model;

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
  }
  return TitleError{std::move(id), std::move(e.text)};
}

AiEventSink ai_event_sink(model::AiEventSender send) {
  if (!send) return {};
  return [send = std::move(send)](AiJobEvent event) {
    send(share_ai_event(to_ai_event(std::move(event))));
  };
}

}  // namespace ormelk::ai
