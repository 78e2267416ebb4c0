/*
 * Starts the AI work that follows a parse. With a trigger database, trigger_ai_after_parse passes
 * the session to the automatic trigger; otherwise it tries for a title from the in-memory store.
 * The title way is a chain of checks, each of which may end it, and the session is marked only
 * once a permit is held, so an attempt that stops earlier can be made again at a later parse.
 */
#include "watcher/ai_hooks.hpp"

#include <utility>

#include "ai/feature_gate.hpp"
#include "ai/title_job.hpp"
#include "api/ai_event_bridge.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::watcher {
namespace {

constexpr const char* kTarget = "ormelk::watcher";
// Lowest message count that gets a title: 48 is turned away, 49 goes on.
constexpr std::uint64_t kEphemeralTitleThreshold = 49;

std::string short_id(const std::string& session_id) {
  return std::string(base::cut_chars(session_id, 8));
}

}  // namespace

boost::asio::awaitable<void> auto_trigger_after_parse(SharedWatcherState state,
                                                      std::string session_id,
                                                      std::uint64_t message_count) {
  if (!state->auto_trigger) co_return;
  auto call =
      ai::auto_trigger_session_locked(state->auto_trigger, std::move(session_id), message_count);
  co_await std::move(call);
}

boost::asio::awaitable<void> trigger_ephemeral_title(SharedWatcherState state,
                                                     std::string session_id,
                                                     std::uint64_t message_count) {
  if (message_count < kEphemeralTitleThreshold) co_return;
  const auto* in_memory = state->store ? state->store->in_memory() : nullptr;
  if (!in_memory) co_return;
  // A reference of its own, so that the store outlives the suspensions below; the read job holds
  // another.
  std::shared_ptr<ephemeral::EphemeralStore> store = *in_memory;
  if (store->is_ephemeral_title_generated(session_id)) co_return;

  std::optional<config::Config> config;
  // Only a ServiceError ends the attempt quietly here; another exception passes to whoever awaits
  // this.
  try {
    auto load = ai::load_config_blocking(state->config_path);
    config = co_await std::move(load);
  } catch (const base::ServiceError& e) {
    base::log_debug(kTarget, "Ephemeral title: config read failed: {}", e.message());
    co_return;
  }
  if (!config->ai.provider || !config->ai.title_generation) {
    base::log_debug(kTarget, "Ephemeral title: AI not active or title feature disabled");
    co_return;
  }

  // The transcript file is read on the blocking pool.
  auto read_job = [store, id = session_id] { return store->ephemeral_user_messages(id); };
  std::optional<std::string> text = co_await runtime::run_blocking(std::move(read_job));
  // Returning without the mark leaves the session open to another try once it has user messages.
  if (!text) {
    base::log_debug(kTarget, "Ephemeral title: no user messages found for {}",
                    short_id(session_id));
    co_return;
  }
  base::log_info(kTarget, "Ephemeral title: triggering for {} ({} chars)", short_id(session_id),
                 text->size());

  std::optional<ai::AiTaskPermit> permit;
  try {
    // Got before the mark is set: were the session marked first, a failed acquire would leave it
    // with no title and no later attempt.
    auto take = ai::acquire_ai_permit(state->ai_queue);
    permit = co_await std::move(take);
  } catch (const base::ServiceError&) {
    co_return;
  }
  // Marked before the job starts: later parses start no second job, whether
  // this one succeeds or fails.
  store->mark_ephemeral_title_generated(session_id);
  // Id, text and permit are moved into the job, so nothing after this may use them.
  auto job =
      ai::ephemeral_title_job(store, std::move(session_id), std::move(*text), std::move(*permit),
                              api::ai_event_sink(state->ai_events), ai::TitleJobVoice::Watcher);
  co_await ai::spawn_job(std::move(job));
}

boost::asio::awaitable<void> trigger_ai_after_parse(SharedWatcherState state,
                                                    std::string session_id,
                                                    std::uint64_t message_count) {
  if (state->trigger_database) {
    auto task = auto_trigger_after_parse(std::move(state), std::move(session_id), message_count);
    co_await std::move(task);
  } else {
    auto task = trigger_ephemeral_title(std::move(state), std::move(session_id), message_count);
    co_await std::move(task);
  }
}

}  // namespace ormelk::watcher
