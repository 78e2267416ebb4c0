/*
 * Answers the health check from a briefly kept response and builds the event stream's body out of
 * two channel subscriptions. A health request returns the kept response while it is fresh,
 * otherwise it reads the instance data and keeps the new response for later requests. An event
 * request takes a permit, subscribes to both channels and spawns one feeder coroutine per
 * subscription. The feeders push records into an EventStream they share with the response body,
 * whose next() hands out the frames. Stopping the body gives the permit back and cancels both
 * feeders.
 */
#include "api/routes/core_routes.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/version.hpp"
#include "store/instance.hpp"

namespace ormelk::api {

namespace asio = boost::asio;

// The mutex guards both other fields, which have to change together. The helpers that lock it are
// plain functions, so it is not held across a co_await.
struct HealthAnswer {
  std::mutex mutex;
  std::optional<HttpResponse> last;
  std::chrono::steady_clock::time_point built_at;
};

namespace {

std::optional<HttpResponse> recent_answer(HealthAnswer& answer) {
  std::lock_guard lock(answer.mutex);
  // An age of exactly kHealthRefresh is already stale: with one second, an answer dated 10.0 s is
  // reused at 10.9 s and rebuilt at 11.0 s.
  if (!answer.last || std::chrono::steady_clock::now() - answer.built_at >= kHealthRefresh) {
    return std::nullopt;
  }
  // The copy is made while the lock is still held, so a concurrent keep_answer cannot change the
  // response halfway through.
  return answer.last;
}

void keep_answer(HealthAnswer& answer, const HttpResponse& response,
                 std::chrono::steady_clock::time_point built_at) {
  std::lock_guard lock(answer.mutex);
  // Several requests can find the answer stale and read at once, and the read that started later
  // wins. If reads started at 5.0 s and 5.2 s and the second finishes first, the first one's
  // result is discarded here.
  if (answer.last && answer.built_at > built_at) return;
  answer.last = response;
  answer.built_at = built_at;
}

}  // namespace

asio::awaitable<HttpResponse> health_handler(const AppState& state,
                                             std::shared_ptr<HealthAnswer> answer, HttpRequest,
                                             PathParams) {
  if (std::optional<HttpResponse> recent = recent_answer(*answer)) co_return std::move(*recent);
  // Taken before the read, so a slow read makes the answer count as older, not fresher.
  const auto started = std::chrono::steady_clock::now();
  nlohmann::json body = nlohmann::json::object();
  body["status"] = "ok";
  body["version"] = base::kServiceVersion;
  body["storage"] = std::string(config::storage_backend_name(state.store->storage()));
  auto reading = store::instance_metadata(state.store);
  db::InstanceMetadata meta = co_await std::move(reading);
  if (meta.uuid) body["instance_uuid"] = *meta.uuid;
  if (meta.instance_name) body["instance_name"] = *meta.instance_name;
  HttpResponse response = json_response(200, body);
  keep_answer(*answer, response, started);
  co_return response;
}

Handler health_route(const SharedAppState& state) {
  // Created once per route and captured by the handler, so its requests all share one kept answer.
  auto answer = std::make_shared<HealthAnswer>();
  // Not a coroutine: it hands back the task that holds the state.
  return [state, answer](HttpRequest request, PathParams params) {
    return run_with_state(state, health_handler, answer, std::move(request), std::move(params));
  };
}

namespace {

// The cancellation signals of a stream's two feeders. The feeders' completion
// handlers share ownership, so a signal outlives the coroutine bound to it.
struct FeederSignals {
  asio::cancellation_signal app;
  asio::cancellation_signal ai;
};

// The event stream with the feeders of its two subscriptions. Stopping it, or
// dropping it unstopped (a HEAD request drops the body), cancels the feeders,
// which drops the subscriptions.
class ChannelEventStream final : public BodyStream {
 public:
  ChannelEventStream(asio::any_io_executor executor, EventStream::Timing timing,
                     runtime::AsyncSemaphore::Permit slot)
      : stream(std::make_shared<EventStream>(std::move(executor), timing)),
        signals(std::make_shared<FeederSignals>()),
        slot(std::move(slot)) {}
  ~ChannelEventStream() override { stop(); }

  asio::awaitable<std::optional<std::string>> next() override { return stream->next(); }
  void stop() override {
    slot.release();
    // The destructor calls stop() again after an explicit stop; this check keeps the signals from
    // being emitted twice.
    if (stream->stopped()) return;
    stream->stop();
    // A feeder waiting in recv() would not look at the stopped flag until its next record, so the
    // signal has to end that wait.
    signals->app.emit(asio::cancellation_type::terminal);
    signals->ai.emit(asio::cancellation_type::terminal);
  }

  std::shared_ptr<EventStream> stream;
  std::shared_ptr<FeederSignals> signals;
  runtime::AsyncSemaphore::Permit slot;  // of AppState::event_streams
};

asio::awaitable<void> feed_app(std::shared_ptr<EventStream> stream,
                               runtime::BroadcastReceiver<model::SharedAppEvent> receiver) {
  while (!stream->stopped()) {
    auto received = co_await receiver.recv();
    if (received.closed()) break;
    if (received.has_item()) stream->push_app(std::move(received.item()));
    // A lag report is skipped: the stream goes on with the oldest record held.
  }
  stream->end_app();
}

// Runs independently of feed_app: when one channel closes, only that side ends and the other keeps
// feeding.
asio::awaitable<void> feed_ai(std::shared_ptr<EventStream> stream,
                              runtime::BroadcastReceiver<model::SharedAiEvent> receiver) {
  while (!stream->stopped()) {
    auto received = co_await receiver.recv();
    if (received.closed()) break;
    if (received.has_item()) stream->push_ai(std::move(received.item()));
  }
  stream->end_ai();
}

}  // namespace

asio::awaitable<HttpResponse> events_handler(const AppState& state, EventStream::Timing timing,
                                             HttpRequest, PathParams) {
  // Runs on the connection's strand; the feeders share it with the stream.
  auto slot = state.event_streams.try_acquire();
  // Refused before anything is subscribed or spawned, so a turned-away request leaves nothing to
  // undo.
  if (!slot) co_return error_response(503, kTooManyEventStreams);
  auto executor = co_await asio::this_coro::executor;
  auto app = state.app_events.subscribe();
  auto ai = state.ai_events.subscribe();
  auto body = std::make_shared<ChannelEventStream>(executor, timing, std::move(*slot));
  auto signals = body->signals;
  // The feeders get the inner EventStream, not the body. If they owned the body, dropping the
  // response would never run its destructor, and nothing would cancel them. The completion handler
  // ignores the exception a cancelled feeder may end with.
  asio::co_spawn(
      executor, feed_app(body->stream, std::move(app)),
      asio::bind_cancellation_slot(signals->app.slot(), [signals](std::exception_ptr) {}));
  asio::co_spawn(
      executor, feed_ai(body->stream, std::move(ai)),
      asio::bind_cancellation_slot(signals->ai.slot(), [signals](std::exception_ptr) {}));
  HttpResponse response = empty_response(200);
  response.set_header("content-type", "text/event-stream");
  response.set_header("cache-control", "no-cache");
  // Moving hands over the handler's only reference, so the body's lifetime now follows the
  // response.
  response.stream = std::move(body);
  co_return response;
}

Handler events_route(const SharedAppState& state, EventStream::Timing timing) {
  return [state, timing](HttpRequest request, PathParams params) {
    return run_with_state(state, events_handler, timing, std::move(request), std::move(params));
  };
}

}  // namespace ormelk::api
