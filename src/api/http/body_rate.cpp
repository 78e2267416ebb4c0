#include "api/http/body_rate.hpp"

#include <algorithm>

namespace ormelk::api {

BodyRateCheck::Clock::time_point BodyRateCheck::deadline() const {
  if (rule_.min_bytes_per_second == 0) return Clock::time_point::max();
  // received / rate seconds of credit, never less than the grace.
  auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(received_) / static_cast<double>(rule_.min_bytes_per_second)));
  return start_ + std::max(rule_.grace, earned);
}

}  // namespace ormelk::api
