// What the in-process AI route tests share: one request through the whole
// router, and the AI events read from the channel the event stream
// subscribes to.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http/router.hpp"
#include "api/routes/app_state.hpp"
#include "api/routes/sse.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::api::ai_route_test {

// One request through `router`, from the loopback Host, with a JSON content
// type when a body is given.
inline HttpResponse route_request(runtime::Runtime& rt, Router& router, const std::string& method,
                                  const std::string& target,
                                  const std::optional<std::string>& body) {
  HttpRequest r;
  r.method = method;
  r.target = target;
  r.headers.emplace_back("Host", "127.0.0.1");
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *body;
  }
  return rt.block_on(router.handle(std::move(r)));
}

// The AI events sent on a channel since this log subscribed to it.
class AiEventLog {
 public:
  explicit AiEventLog(AiEventChannel& channel) : receiver_(channel.subscribe()) {}

  // The events so far as "name data" lines, waiting up to a minute for at
  // least `n`.
  std::vector<std::string> events(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen_.size() < n && std::chrono::steady_clock::now() < until) {
      auto got = receiver_.try_recv();
      if (!got) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!got->has_item()) continue;
      SseEvent e = ai_event_to_sse(got->item());
      seen_.push_back(std::string(sse_event_name(e)) + " " + sse_event_payload(e));
    }
    return seen_;
  }

 private:
  runtime::BroadcastReceiver<model::SharedAiEvent> receiver_;
  std::vector<std::string> seen_;
};

}  // namespace ormelk::api::ai_route_test
