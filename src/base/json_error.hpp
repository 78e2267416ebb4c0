// Texts for JSON that could not be read or written, in this service's own
// words. The JSON library's exception messages ("[json.exception.parse_error
// .101] parse error at line 1, column 1: syntax error while parsing value -
// invalid literal; last read: 'I'") never reach a client or the log; a
// syntax error reads as the request reader says it ("expected value at line
// 1 column 1").
#pragma once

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

}  // namespace ormelk::base
