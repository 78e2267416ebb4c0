#pragma once

// Reading a very long transcript line without the JSON reader's copies of its
// long texts. The reader holds a string value twice while it reads it (its
// token and the token's text for error messages) and copies it once more
// into the value; for a line of hundreds of megabytes that is several times
// the line. Here the long string values are decoded on their own, once, and
// the reader is given the rest of the line with a short placeholder in each
// one's place; the strings are then moved into the value read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ormelk::parser {

// String values whose JSON text is at least this long are taken out.
inline constexpr std::size_t kLongString = 64u << 10;

// A line with its long string values taken out.
struct TakenLine {
  std::string skeleton;              // the line with a placeholder per string
  std::vector<std::string> strings;  // decoded, in line order
};

// Takes the long string values (not object keys) out of `line`. None when
// the line holds no long string value, or when one of them is not a
// well-formed JSON string (the line is then read as it is, which refuses
// it). Decoded bytes that are not valid UTF-8 are read with U+FFFD in their
// place, as read_json_line reads a line that is not.
std::optional<TakenLine> take_long_strings(std::string_view line);

// Moves the taken strings into `value`, read from the skeleton, where their
// placeholders stand. The strings are left empty.
void put_back_long_strings(nlohmann::json& value, std::vector<std::string>& strings);

}  // namespace ormelk::parser
