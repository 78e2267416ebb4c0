#include "base/json_error.hpp"

#include <nlohmann/json.hpp>

#include <variant>

#include "base/json_reader.hpp"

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
  if (dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr) {
    if (auto syntax = json_syntax_error(text)) return std::move(*syntax);
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) {
    return without_tag(error.what());
  }
  return error.what();
}

}  // namespace ormelk::base
