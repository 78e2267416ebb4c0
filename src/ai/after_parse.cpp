#include "ai/after_parse.hpp"

#include <utility>

namespace ormelk::ai {

boost::asio::awaitable<void> auto_trigger_after_parse(SharedAfterParseContext context,
                                                      std::string session_id,
                                                      std::uint64_t message_count) {
  // Call site for the AI subsystem's automatic triggering. It will: hold the
  // AutoTrigger (built from the context's configuration path, database, AI
  // event sender and AI task queue) behind its own asynchronous
  // mutex, and while holding it call auto_trigger_session(trigger,
  // session_id, message_count), which decides from the count whether title,
  // memory and skill jobs start for the session. Until that subsystem
  // exists nothing is started here.
  co_return;
}

boost::asio::awaitable<void> trigger_ephemeral_title(SharedAfterParseContext context,
                                                     std::string session_id,
                                                     std::uint64_t message_count) {
  // Call site for the AI title of an in-memory session. It will: end below 49
  // messages, when the store is not the in-memory store, or when the
  // session's title was generated already; re-read the configuration from
  // context->config_path and go on only with an AI provider and
  // title_generation on; take the session's user-message text; take one AI
  // task permit; mark the title as generated; then spawn the title job,
  // which runs the AI command-line tool, stores the cleaned title in the
  // in-memory session and reports TitleStart/TitleComplete/TitleError on
  // context->ai_events. Until that subsystem exists nothing is started here.
  co_return;
}

boost::asio::awaitable<void> trigger_ai_after_parse(SharedAfterParseContext context,
                                                    std::string session_id,
                                                    std::uint64_t message_count) {
  if (context->store->database()) {
    auto task = auto_trigger_after_parse(std::move(context), std::move(session_id), message_count);
    co_await std::move(task);
  } else {
    auto task = trigger_ephemeral_title(std::move(context), std::move(session_id), message_count);
    co_await std::move(task);
  }
}

}  // namespace ormelk::ai
