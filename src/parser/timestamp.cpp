#include "parser/timestamp.hpp"

#include <chrono>

#include "base/time.hpp"

namespace ormelk::parser {

std::optional<std::int64_t> rfc3339_unix_millis(std::string_view text) {
  auto parsed = base::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  // Offsets are whole minutes, so flooring the instant drops exactly the
  // fraction digits past the millisecond.
  return std::chrono::floor<std::chrono::milliseconds>(parsed->utc).time_since_epoch().count();
}

std::int64_t active_duration_ms(std::span<const std::int64_t> ascending) {
  std::int64_t total = 0;
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    const std::int64_t gap = ascending[i] - ascending[i - 1];
    if (gap <= kMaxActiveGapMs) total += gap;
  }
  return total;
}

}  // namespace ormelk::parser
