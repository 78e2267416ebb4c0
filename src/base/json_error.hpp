// Texts for JSON that could not be read or written, in this service's own
// words. The JSON library's exception messages ("[json.exception.parse_error
// .101] parse error at line 1, column 1: syntax error while parsing value -
// invalid literal; last read: 'I'") never reach a client or the log; a
// syntax error reads as the request reader says it ("expected value at line
// 1 column 1").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace ormelk::base {

// Why `text` is not one JSON value, as the request reader (json_reader.hpp)
// words it, with its position; nothing when it is one.
std::optional<std::string> json_syntax_error(std::string_view text);

// The text for an exception thrown by the JSON library: for a parse error of
// `text`, json_syntax_error(text); otherwise the library's message without
// its "[json.exception.<kind>.<id>] " tag. Any other exception's what().
std::string json_error_text(const std::exception& error, std::string_view text = {});

// How an error text names a value that came from outside: a number, boolean
// or null as JSON, a string as JSON cut to `max_bytes` of its text (marked
// "…" when cut), an array or object only by its kind and size ("an array of
// 3 elements"). Never recurses, so the text stays short whatever the value's
// depth or width.
std::string json_value_hint(const nlohmann::json& value, std::size_t max_bytes = 64);

}  // namespace ormelk::base
