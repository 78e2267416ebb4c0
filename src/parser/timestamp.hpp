#pragma once

// Reading record timestamps as instants.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ormelk::parser {

// Whole milliseconds since 1970-01-01T00:00:00Z of an RFC 3339 date-time
// ("T", "t" or a space between date and time; optional fraction, of which
// digits past the millisecond are dropped; "Z", "z" or "+hh:mm"/"-hh:mm").
// Nothing when `text` is not such a date-time.
std::optional<std::int64_t> rfc3339_unix_millis(std::string_view text);

// Gaps between neighbouring instants longer than this are idle time.
inline constexpr std::int64_t kMaxActiveGapMs = 30 * 60 * 1000;

// The active time of ascending instants (milliseconds): the sum of every gap
// between neighbours of at most kMaxActiveGapMs; longer gaps add nothing.
std::int64_t active_duration_ms(std::span<const std::int64_t> ascending);

}  // namespace ormelk::parser
