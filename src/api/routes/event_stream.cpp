#include "api/routes/event_stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/events.hpp"

namespace ormelk::api {

namespace asio = boost::asio;

EventStream::EventStream(asio::any_io_executor executor, Timing timing)
    : timing_(timing), wake_(std::move(executor)) {
  auto now = std::chrono::steady_clock::now();
  next_heartbeat_ = now;  // the first tick is due at once
  keep_alive_due_ = now + timing_.keep_alive;
}

void EventStream::wake() { wake_.cancel(); }

namespace {

// A client that stops reading keeps at most one channel's capacity of records
// per side, the newest ones, like a lagging channel receiver; older ones are
// dropped without notice, so a stalled client cannot make the server hoard.
template <class T>
void keep_newest(std::deque<T>& queue) {
  while (queue.size() >= model::kEventChannelCapacity) queue.pop_front();
}

}  // namespace

void EventStream::push_app(model::SharedAppEvent event) {
  if (stopped_) return;
  keep_newest(app_);
  app_.push_back(std::move(event));
  wake();
}

void EventStream::push_ai(model::SharedAiEvent event) {
  if (stopped_) return;
  keep_newest(ai_);
  ai_.push_back(std::move(event));
  wake();
}

void EventStream::end_app() {
  app_open_ = false;
  wake();
}

void EventStream::end_ai() {
  ai_open_ = false;
  wake();
}

void EventStream::stop() {
  stopped_ = true;
  app_.clear();
  ai_.clear();
  wake();
}

std::optional<SseEvent> EventStream::take_event() {
  // Merge of the two channels by turns; filtered records are skipped.
  bool app_turn_first = app_first_;
  app_first_ = !app_first_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool app_turn = attempt == 0 ? app_turn_first : !app_turn_first;
    if (app_turn) {
      while (!app_.empty()) {
        model::SharedAppEvent record = std::move(app_.front());
        app_.pop_front();
        if (auto item = app_event_to_sse(std::move(record))) return item;
      }
    } else if (!ai_.empty()) {
      model::SharedAiEvent record = std::move(ai_.front());
      ai_.pop_front();
      return ai_event_to_sse(std::move(record));
    }
  }
  return std::nullopt;
}

std::optional<SseEvent> EventStream::take_item(std::chrono::steady_clock::time_point now) {
  bool events_turn = events_first_;
  events_first_ = !events_first_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool events = attempt == 0 ? events_turn : !events_turn;
    if (events) {
      if (auto item = take_event()) return item;
    } else if (now >= next_heartbeat_) {
      next_heartbeat_ += timing_.heartbeat;  // missed ticks follow one another
      return heartbeat_event();
    }
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> EventStream::next() {
  while (!stopped_) {
    auto now = std::chrono::steady_clock::now();
    if (auto item = take_item(now)) {
      keep_alive_due_ = now + timing_.keep_alive;
      co_return sse_frame(*item);
    }
    if (now >= keep_alive_due_) {
      keep_alive_due_ = now + timing_.keep_alive;
      co_return std::string(kKeepAliveFrame);
    }
    wake_.expires_at(std::min(next_heartbeat_, keep_alive_due_));
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::nullopt;
}

}  // namespace ormelk::api
