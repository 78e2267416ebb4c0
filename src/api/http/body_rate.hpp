// The rule that keeps a request body from trickling, the same for an HTTP/1.1
// request and an HTTP/2 stream: a body may take its time for a grace period
// from its start; after that, what has arrived must keep up with a minimum
// average rate. A slow but steady upload passes; one that stalls or drips
// falls behind and is refused with 408.
#pragma once

#include <chrono>
#include <cstddef>

namespace ormelk::api {

struct BodyRate {
  std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
  // Average bytes per second, counted from the body's start, that a body
  // must keep up once the grace has passed.
  std::size_t min_bytes_per_second = 1024;
};

// Follows one body. Not thread-safe; owned by the reader of the body.
class BodyRateCheck {
 public:
  using Clock = std::chrono::steady_clock;

  BodyRateCheck(BodyRate rule, Clock::time_point start) : rule_(rule), start_(start) {}

  void add(std::size_t bytes) { received_ += bytes; }
  std::size_t received() const { return received_; }

  // The moment the body falls behind the rule if nothing more arrives.
  Clock::time_point deadline() const;
  bool behind(Clock::time_point now) const { return now >= deadline(); }

 private:
  BodyRate rule_;
  Clock::time_point start_;
  std::size_t received_ = 0;
};

}  // namespace ormelk::api
