#include "mcp/tool_params.hpp"

#include <fmt/format.h>

#include <string_view>

namespace ormelk::mcp {
namespace {

// Drops the reader's " at line L column C" ending: the arguments arrive as
// a value, and a position in its re-written text would mean nothing.
std::string without_position(std::string message) {
  constexpr std::string_view kAt = " at line ";
  std::size_t at = message.rfind(kAt);
  if (at == std::string::npos) return message;
  std::string_view rest = std::string_view(message).substr(at + kAt.size());
  std::size_t column = rest.find(" column ");
  if (column == std::string_view::npos) return message;
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(rest.substr(0, column)) || !digits(rest.substr(column + 8))) return message;
  message.resize(at);
  return message;
}

std::variant<nlohmann::json, std::string> read_value(const base::RecordSpec& spec,
                                                     const nlohmann::json& value) {
  // The value came from the reader, so its strings are valid UTF-8.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto read = base::read_json_record(spec, text);
  if (auto* refusal = std::get_if<base::JsonRefusal>(&read)) {
    return without_position(std::move(refusal->message));
  }
  return std::get<nlohmann::json>(std::move(read));
}

}  // namespace

std::variant<nlohmann::json, std::string> read_tool_params(const base::RecordSpec& spec,
                                                           const nlohmann::json& arguments) {
  const std::size_t members = spec.fields.size();
  if (!arguments.is_array() || arguments.size() <= members) return read_value(spec, arguments);
  // Too many elements: the members are still read first, then the length
  // is refused.
  nlohmann::json head = nlohmann::json::array();
  for (std::size_t i = 0; i < members; ++i) head.push_back(arguments[i]);
  auto read = read_value(spec, head);
  if (std::holds_alternative<std::string>(read)) return read;
  return fmt::format("invalid length {}, expected fewer elements in array", arguments.size());
}

std::string invalid_parameters(const std::string& refusal) {
  return "Invalid parameters: " + refusal;
}

}  // namespace ormelk::mcp
