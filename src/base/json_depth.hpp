// The one nesting limit of every JSON text the service reads: request
// bodies, transcript records and the records the message-content route sends
// back. A text whose arrays and objects nest deeper counts as not JSON, so
// no parser, copy or writer recurses past it.
#pragma once

#include <cstddef>
#include <string_view>

namespace ormelk::base {

// Levels of arrays and objects a value may sit in: [[1]] uses two.
inline constexpr std::size_t kMaxJsonDepth = 127;

// True when the arrays and objects of `text` nest deeper than kMaxJsonDepth.
// Scans the text without parsing it (brackets inside strings do not count,
// a stray closing bracket does not go below the top level), so a caller can
// refuse a text before a recursive parser sees it.
bool json_nests_too_deep(std::string_view text);

}  // namespace ormelk::base
