/*
 * Puts JSON failures into words. For a library parse error the text is read again with the request
 * reader, whose refusal message replaces the library's; other library exceptions only lose their
 * bracketed tag. Values are named by kind, so an array or object is counted, not dumped.
 */
#include "base/json_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <variant>

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace ormelk::base {
namespace {

// "[json.exception.type_error.302] type must be string" -> "type must be
// string".
std::string without_tag(std::string_view message) {
  constexpr std::string_view kTag = "[json.exception.";
  if (message.substr(0, kTag.size()) != kTag) return std::string(message);
  const auto close = message.find("] ");
  if (close == std::string_view::npos) return std::string(message);
  return std::string(message.substr(close + 2));
}

}  // namespace

std::optional<std::string> json_syntax_error(std::string_view text) {
  auto read = read_json_value(kAny, text);
  if (auto* refusal = std::get_if<JsonRefusal>(&read)) return std::move(refusal->message);
  return std::nullopt;
}

std::string json_error_text(const std::exception& error, std::string_view text) {
  // parse_error derives from the library's exception class, so it is tested first. If the reader
  // accepts the text, control falls through to the tag removal.
  if (dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr) {
    if (auto syntax = json_syntax_error(text)) return std::move(*syntax);
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) {
    return without_tag(error.what());
  }
  return error.what();
}

std::string json_value_hint(const nlohmann::json& value, std::size_t max_bytes) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::array:
      return fmt::format("an array of {} element{}", value.size(), value.size() == 1 ? "" : "s");
    case json::value_t::object:
      return fmt::format("an object of {} member{}", value.size(), value.size() == 1 ? "" : "s");
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      // The limit counts raw bytes, before the ellipsis, quotes and escapes are added, so the
      // result can be longer than max_bytes.
      const std::string_view kept = cut_bytes(text, max_bytes);
      std::string shown(kept);
      if (kept.size() < text.size()) shown += "…";
      // The default handler would throw on ill-formed UTF-8.
      return json(std::move(shown)).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    case json::value_t::binary:
      return "binary data";
    default:
      return value.dump();  // a scalar: no recursion, a few bytes
  }
}

}  // namespace ormelk::base
