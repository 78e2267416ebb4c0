// A strict JSON reader for the AI tool's replies: one value, optionally
// surrounded by white space (space, tab, line feed, carriage return),
// nothing after it, and no object that names a member twice.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "ai/cli/outcome.hpp"

namespace ormelk::ai {

// The parsed value, or why there is none: a syntax error as the request
// reader words it ("expected value at line 1 column 1"), or "duplicate field
// `name`".
Outcome<nlohmann::json> parse_strict_json(std::string_view text);

// Helpers for record readers over a parsed value. Each fails with a message
// naming what was expected.
Outcome<std::int32_t> read_i32(const nlohmann::json& value);

}  // namespace ormelk::ai
