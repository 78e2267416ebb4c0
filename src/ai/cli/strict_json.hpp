// A strict JSON reader for the AI tool's replies: one value, optionally
// surrounded by white space (space, tab, line feed, carriage return),
// nothing after it, and no object that names a member twice.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/cli/outcome.hpp"

namespace ormelk::ai {

// The parsed value, or why there is none: a syntax error as the request
// reader words it ("expected value at line 1 column 1"), or "duplicate field
// `name`".
Outcome<nlohmann::json> parse_strict_json(std::string_view text);

// Told, in document order, of every object or array a parse opens
// (`is_object`), of every member name and of every close. A `key` that
// answers false refuses the text.
struct JsonWatch {
  std::function<void(bool is_object)> open;
  std::function<bool(const std::string& name)> key;
  std::function<void()> close;
};

// The value as the library's own DOM builder makes it, in one pass (unlike
// its callback parser, which goes over an array again at each object it
// closes), with `watch` deciding which member names a text may repeat;
// nothing for a text that is not one JSON value or that `watch` refused.
std::optional<nlohmann::json> parse_watched_json(std::string_view text, const JsonWatch& watch);

// Helpers for record readers over a parsed value. Each fails with a message
// naming what was expected.
Outcome<std::int32_t> read_i32(const nlohmann::json& value);

}  // namespace ormelk::ai
