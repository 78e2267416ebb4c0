// The nesting limit of a configuration file, checked before the TOML parser
// sees the text. The parser builds one table per part of a dotted key or
// table header and recurses over them, so a key of a hundred thousand parts
// exhausts a thread's stack; no real configuration comes near the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_depth.hpp"

namespace ormelk::config {

// Levels a value may sit in: one per part of the table header it stands
// under, one per part of its own key (inline tables' keys included) and one
// per array around it. `a.b = [1]` puts 1 at level 3. The same bound as
// the service's JSON texts.
inline constexpr std::size_t kMaxTomlDepth = base::kMaxJsonDepth;

// Where a text first goes past kMaxTomlDepth: 1-based line and column (in
// bytes).
struct TomlDepthExcess {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// The first place where `text` nests deeper than kMaxTomlDepth, or nothing.
// A cheap scan, not a parser: it follows strings, comments, keys, headers,
// arrays and inline tables of valid TOML, and where the text is not valid
// TOML it goes on at the next line, for the parser to report. Its own
// recursion never goes deeper than the limit.
std::optional<TomlDepthExcess> toml_nests_too_deep(std::string_view text);

}  // namespace ormelk::config
