// What the HTTP/2 connections of one server may hold on behalf of clients:
// request bodies received but not yet taken by their handlers, and answers
// made whole but not yet taken by the client, the streams that wait to be
// handled and the handlers that run. Each connection keeps its own count
// within a per-connection bound; the server owns one Http2Budget that every
// connection also counts into, for the bound over all of them.
#pragma once

#include "api/http/handler_slots.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ormelk::api {

struct Http2HoldLimits {
  // Request bodies of one connection: the flow-control windows of its
  // streams stay shut while it holds more (a window lets in up to 64 KiB
  // more per stream). At least one whole body (2 MiB) must fit.
  std::size_t body_bytes_per_connection = 4 * 1024 * 1024;
  // Whole answers of one connection that its client has not taken: no new
  // handler starts while it holds more.
  std::size_t answer_bytes_per_connection = 2 * 1024 * 1024;
  // Handlers one connection runs at once (those of streams its client has
  // reset included) and answers made as they are sent that it sends at once
  // together: its further streams wait their turn.
  std::size_t handlers_per_connection = 8;
  // The same over every HTTP/2 connection of the server.
  std::size_t body_bytes = 64 * 1024 * 1024;
  std::size_t answer_bytes = 64 * 1024 * 1024;
  // Handlers running over all connections, counted until their work has
  // ended even where their client has gone.
  std::size_t handlers = 32;
  // Streams received and not handled yet over all connections; past it a
  // new stream is refused (REFUSED_STREAM), which a client may retry.
  std::size_t waiting_streams = 4096;
};

// A count of held bytes with a bound, shared by the connections' strands.
class HeldBytes {
 public:
  explicit HeldBytes(std::size_t limit) : limit_(limit) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(); }
  // Whether `more` bytes still fit under the bound.
  bool fits(std::size_t more) const { return held() + more <= limit_; }

  void add(std::size_t bytes) { held_.fetch_add(bytes); }
  // Adds `bytes` when they fit under the bound, in one step.
  bool try_add(std::size_t bytes);
  // Gives bytes back; wakes whoever waits for room.
  void release(std::size_t bytes);
  // Calls `wake` once, on the thread of the next release, or at once when
  // `more` bytes fit by now; the caller moves to its own executor from there.
  void on_release(std::size_t more, std::function<void()> wake);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  void wake_all();

  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiters_;
};

class Http2Budget {
 public:
  explicit Http2Budget(const Http2HoldLimits& limits = {})
      : limits(limits),
        bodies(limits.body_bytes),
        answers(limits.answer_bytes),
        waiting(limits.waiting_streams),
        handlers(HandlerSlots::make(limits.handlers)) {}

  const Http2HoldLimits limits;
  HeldBytes bodies;
  HeldBytes answers;
  HeldBytes waiting;  // streams, one each
  const std::shared_ptr<HandlerSlots> handlers;
};

}  // namespace ormelk::api
