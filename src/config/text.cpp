/*
 * Formats strings and floating-point numbers so that a TOML parser reads back the same value.
 */
#include "config/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace ormelk::config::detail {

std::string toml_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // char may be signed: byte 0xE2 would then be -30, fall below 0x20 and be escaped by mistake.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  // The largest double has 309 digits before the point, so its fixed form fits in the buffer.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // 24 becomes "24.0"; without the point TOML would read an integer.
  if (text.find_first_of(".") == std::string::npos) text += ".0";
  return text;
}

}  // namespace ormelk::config::detail
