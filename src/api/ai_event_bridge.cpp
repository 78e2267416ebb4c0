/*
 * Translates the AI jobs' one event struct into the API's separate event types and passes each to
 * a send function as a shared event.
 */
#include "api/ai_event_bridge.hpp"

#include <utility>

namespace ormelk::api {

using Stage = ai::AiJobEvent::Stage;

AiEvent to_ai_event(ai::AiJobEvent e) {
  // Refers into the by-value parameter; each path moves from it once, in its return.
  std::string& id = e.session_id;
  switch (e.job) {
    case ai::AiJob::Title:
      if (e.stage == Stage::Start) return TitleStart{std::move(id)};
      if (e.stage == Stage::Complete) return TitleComplete{std::move(id), std::move(e.text)};
      // Any stage other than Start and Complete ends up as the error event.
      return TitleError{std::move(id), std::move(e.text)};
    case ai::AiJob::Memory:
      if (e.stage == Stage::Start) return MemoryStart{std::move(id)};
      if (e.stage == Stage::Complete) return MemoryComplete{std::move(id), e.count};
      return MemoryError{std::move(id), std::move(e.text)};
    case ai::AiJob::Skill:
      if (e.stage == Stage::Start) return SkillStart{std::move(id)};
      if (e.stage == Stage::Complete) return SkillComplete{std::move(id), e.count};
      return SkillError{std::move(id), std::move(e.text)};
  }
  // Reached only by a job value outside the three enumerators above.
  return TitleError{std::move(id), std::move(e.text)};
}

ai::AiEventSink ai_event_sink(std::function<void(SharedAiEvent)> send) {
  // An empty function gives an empty sink, which callers can test for; wrapped in the lambda it
  // would throw std::bad_function_call on the first event.
  if (!send) return {};
  return [send = std::move(send)](ai::AiJobEvent event) {
    send(share_ai_event(to_ai_event(std::move(event))));
  };
}

}  // namespace ormelk::api
