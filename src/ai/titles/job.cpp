/*
 * Runs a title generation as a coroutine that reports a start, does the work and reports one
 * outcome. Each public job keeps a FinalReport in its own frame and passes its address to a steps
 * coroutine, which guarded awaits. The steps report the outcomes they expect; guarded covers an
 * exception or an end without a report. A title is written to its store before its completion is
 * reported, and the voice affects nothing but the log lines.
 */
#include "ai/titles/job.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "ai/titles/title.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

constexpr const char* kAutoTarget = "ormelk::ai::auto_trigger";
constexpr const char* kRouteTarget = "ormelk::api::routes";
constexpr const char* kWatcherTarget = "ormelk::watcher";

void log_generated(TitleJobVoice voice, const std::string& id) {
  if (voice == TitleJobVoice::AutoTrigger) {
    base::log_info(kAutoTarget, "Auto-trigger: title generated for {}", short_session_id(id));
  } else if (voice == TitleJobVoice::Watcher) {
    base::log_info(kWatcherTarget, "Ephemeral title generated for {}",
                   std::string(base::cut_chars(id, 8)));
  }
}

void log_failed(TitleJobVoice voice, const std::string& id, const std::string& error) {
  if (voice == TitleJobVoice::AutoTrigger) {
    base::log_warn(kAutoTarget, "Auto-trigger: title generation failed for {}: {}",
                   short_session_id(id), error);
  } else if (voice == TitleJobVoice::Watcher) {
    base::log_warn(kWatcherTarget, "Ephemeral title failed for {}: {}",
                   std::string(base::cut_chars(id, 8)), error);
  } else {
    base::log_warn(kRouteTarget, "Title generation failed for {}: {}", short_session_id(id), error);
  }
}

// The Watcher voice has no branch and logs nothing here; the in-memory steps do not call this
// function.
void log_store_failed(TitleJobVoice voice, const std::string& id, const std::string& error) {
  if (voice == TitleJobVoice::AutoTrigger) {
    base::log_error(kAutoTarget, "Auto-trigger: failed to store title for {}: {}",
                    short_session_id(id), error);
  } else if (voice == TitleJobVoice::TitleRoute) {
    base::log_error(kRouteTarget, "Failed to store title: {}", error);
  }
}

// Sends the job's one final report, however the job's body ended.
class FinalReport {
 public:
  FinalReport(AiEventSink events, std::string session_id)
      : events_(std::move(events)), session_id_(std::move(session_id)) {}
  void complete(std::string title) {
    send(AiJobEvent::title_complete(session_id_, std::move(title)));
  }
  void error(std::string text) {
    send(AiJobEvent::error(AiJob::Title, session_id_, std::move(text)));
  }
  bool sent() const { return sent_; }

 private:
  void send(AiJobEvent event) {
    // The first report wins and later ones are dropped. The flag is set before the event goes out,
    // so even a throw from report() leaves the job marked as reported and guarded does not send a
    // second one.
    if (sent_) return;
    sent_ = true;
    report(events_, std::move(event));
  }
  AiEventSink events_;
  std::string session_id_;
  bool sent_ = false;
};

// The pointer `final` refers to an object in the calling job's frame. It stays valid because that
// job awaits these steps to their end; starting them detached would leave it dangling. The other
// arguments are held by value, so they survive each suspension.
asio::awaitable<void> db_title_steps(std::shared_ptr<db::Database> db, std::string id,
                                     FinalReport* final, TitleJobVoice voice,
                                     std::shared_ptr<platform::ChildGroups> children) {
  // `db` and `id` are copied into this call and not moved, because the store step and the log
  // lines below still need them.
  auto generate = generate_title(db, id, std::nullopt, std::move(children));
  AiText title = co_await std::move(generate);
  if (!title.ok()) {
    log_failed(voice, id, *title.error);
    final->error(*title.error);
    co_return;
  }
  // title.text is copied here as well: the completion report moves it out only after the store has
  // succeeded.
  auto store = store_ai_title(db, id, title.text, base::now_rfc3339());
  std::optional<std::string> failure = co_await std::move(store);
  if (failure) {
    log_store_failed(voice, id, *failure);
    final->error("Failed to store title: " + *failure);
    co_return;
  }
  log_generated(voice, id);
  final->complete(std::move(title.text));
}

asio::awaitable<void> ephemeral_title_steps(std::shared_ptr<ephemeral::EphemeralStore> store,
                                            std::string id, std::string text, FinalReport* final,
                                            TitleJobVoice voice,
                                            std::shared_ptr<platform::ChildGroups> children) {
  auto generate = generate_title_from_text(std::move(text), std::nullopt, std::move(children));
  AiText title = co_await std::move(generate);
  if (!title.ok()) {
    log_failed(voice, id, *title.error);
    final->error(*title.error);
    co_return;
  }
  // The title goes in before the flag, so the session is not marked as having a generated title
  // while the text is still to be written.
  store->update_ephemeral_session(id, title.text, std::nullopt);
  store->mark_ephemeral_title_generated(id);
  log_generated(voice, id);
  final->complete(std::move(title.text));
}

// Runs `steps`; a throw becomes the job's error report and its failure line.
asio::awaitable<void> guarded(asio::awaitable<void> steps, FinalReport* final, TitleJobVoice voice,
                              std::string id) {
  std::string fault;
  try {
    co_await std::move(steps);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown failure";
  }
  // A throw that comes after the final report ends here, and its text is neither logged nor sent.
  if (final->sent()) co_return;
  // The text is empty when the steps returned without reporting or when what() was empty; the
  // report still needs some words.
  if (fault.empty()) fault = "unknown failure";
  log_failed(voice, id, fault);
  final->error(std::move(fault));
}

}  // namespace

// The permit is not named in the body. As a by-value coroutine parameter it lives in the frame,
// which is what holds it across each suspension until the job is finished; taking it by reference
// would end that.
asio::awaitable<void> db_title_job(std::shared_ptr<db::Database> db, std::string session_id,
                                   AiTaskPermit permit, AiEventSink events, TitleJobVoice voice,
                                   std::shared_ptr<platform::ChildGroups> children) {
  // The start has to be reported before the next line moves `events` into the FinalReport.
  report(events, AiJobEvent::start(AiJob::Title, session_id));
  // Declared before `steps`, so it is destroyed after it: the steps' frame holds a pointer to this
  // object.
  FinalReport final(std::move(events), session_id);
  auto steps = db_title_steps(std::move(db), session_id, &final, voice, std::move(children));
  // session_id is moved only here, after the start event, the FinalReport and the steps have each
  // taken their copy.
  co_await guarded(std::move(steps), &final, voice, std::move(session_id));
}

asio::awaitable<void> ephemeral_title_job(std::shared_ptr<ephemeral::EphemeralStore> store,
                                          std::string session_id, std::string text,
                                          AiTaskPermit permit, AiEventSink events,
                                          TitleJobVoice voice,
                                          std::shared_ptr<platform::ChildGroups> children) {
  report(events, AiJobEvent::start(AiJob::Title, session_id));
  FinalReport final(std::move(events), session_id);
  auto steps = ephemeral_title_steps(std::move(store), session_id, std::move(text), &final, voice,
                                     std::move(children));
  // The same order as in db_title_job: start event, FinalReport, steps, and the last use of
  // session_id here.
  co_await guarded(std::move(steps), &final, voice, std::move(session_id));
}

}  // namespace ormelk::ai
