// Reading a tool's parameter record from the arguments of a call.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "base/json_reader.hpp"

namespace ormelk::mcp {

// Reads `arguments` as the record `spec` with the rules of every record the
// service reads (members by name or by position, unknown members ignored,
// null is absence for optional members). A refusal is the reader's message
// without its position ("missing field `session_id`"); an array longer than
// the record is refused with "invalid length {n}, expected fewer elements in
// array".
std::variant<nlohmann::json, std::string> read_tool_params(const base::RecordSpec& spec,
                                                           const nlohmann::json& arguments);

// "Invalid parameters: {}" around a refusal of read_tool_params.
std::string invalid_parameters(const std::string& refusal);

}  // namespace ormelk::mcp
