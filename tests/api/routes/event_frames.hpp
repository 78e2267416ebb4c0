// Helpers of the event-stream tests: frames told apart by kind, numbered
// records of each channel, and a strand every stream call of a test runs on.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/routes/event_stream.hpp"
#include "model/events.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::api::routes_test {

namespace asio = boost::asio;

inline constexpr auto kNever = std::chrono::hours(24);

// What one frame is: "h" heartbeat, "k" keep-alive, "a<n>" an application
// record (SessionParsed with message_count n), "x<n>" an AI record
// (MemoryComplete with count n).
inline std::string kind_of(const std::string& frame) {
  if (frame == kKeepAliveFrame) return "k";
  if (frame.starts_with("event: heartbeat\n")) return "h";
  auto number = [&](const char* key) {
    auto at = frame.find(key);
    return std::to_string(std::stoul(frame.substr(at + std::string(key).size())));
  };
  if (frame.starts_with("event: session:parsed\n")) return "a" + number("\"message_count\":");
  if (frame.starts_with("event: ai:memory:complete\n")) return "x" + number("\"count\":");
  return "?" + frame;
}

inline model::SharedAppEvent app(std::uint64_t n) {
  return model::share_app_event(model::SessionParsed{"s", n});
}
inline model::SharedAiEvent ai(std::uint64_t n) {
  return model::share_ai_event(model::MemoryComplete{"s", n});
}

class CoreMoreStream : public ::testing::Test {
 protected:
  // Runs `task` on the one strand every stream call of a test shares.
  template <class T>
  T on_strand(asio::awaitable<T> task) {
    return asio::co_spawn(strand_, std::move(task), asio::use_future).get();
  }

  runtime::Runtime runtime_{2};
  asio::strand<asio::any_io_executor> strand_ = asio::make_strand(runtime_.executor());
};

// Takes `n` frames from the stream, each as its kind.
inline asio::awaitable<std::vector<std::string>> take(std::shared_ptr<BodyStream> stream, int n) {
  std::vector<std::string> kinds;
  for (int i = 0; i < n; ++i) {
    auto frame = co_await stream->next();
    kinds.push_back(frame ? kind_of(*frame) : "end");
  }
  co_return kinds;
}

inline asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace ormelk::api::routes_test
