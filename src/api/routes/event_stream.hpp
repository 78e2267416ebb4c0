// The body of GET /api/events: application and AI records merged by turns,
// a heartbeat at once and every 30 seconds, and a keep-alive comment after
// 15 seconds without an event.
//
// Feeders (one per channel subscription) hand records in with push_app /
// push_ai and report a closed channel with end_app / end_ai; all calls,
// next() and stop() included, run on the stream's one executor (a strand).
#pragma once

#include "api/http/body_stream.hpp"
#include "api/routes/sse.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>

namespace ormelk::api {

class EventStream : public BodyStream {
 public:
  struct Timing {
    std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(30);
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  };

  EventStream(boost::asio::any_io_executor executor, Timing timing);

  void push_app(model::SharedAppEvent event);
  void push_ai(model::SharedAiEvent event);
  void end_app();
  void end_ai();

  boost::asio::awaitable<std::optional<std::string>> next() override;
  void stop() override;
  bool stopped() const { return stopped_; }

 private:
  std::optional<SseEvent> take_event();
  std::optional<SseEvent> take_item(std::chrono::steady_clock::time_point now);
  void wake();

  Timing timing_;
  boost::asio::steady_timer wake_;
  std::deque<model::SharedAppEvent> app_;
  std::deque<model::SharedAiEvent> ai_;
  bool app_open_ = true;
  bool ai_open_ = true;
  bool events_first_ = true;  // outer turn: events before heartbeat
  bool app_first_ = true;     // inner turn: application before AI
  bool stopped_ = false;
  std::chrono::steady_clock::time_point next_heartbeat_;
  std::chrono::steady_clock::time_point keep_alive_due_;
};

}  // namespace ormelk::api
