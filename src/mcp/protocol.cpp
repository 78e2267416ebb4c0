/*
 * Turns one line of JSON-RPC text into at most one response text. answer_line drops blank lines
 * and requests without an id, answers unreadable ones with a parse error and hands the rest to
 * dispatch, which picks the reply by method name. Tools run through the ToolCaller passed in, and
 * what they return becomes a normal result even when the tool failed. The last two functions word
 * the parse errors for lines the read loop has already turned down.
 */
#include "mcp/protocol.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "context/white_space.hpp"
#include "mcp/tool_catalogue.hpp"

namespace ormelk::mcp {
namespace {

using nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

constexpr base::FieldSpec kRequestFields[] = {
    {"jsonrpc", base::kText, true},
    {"id", base::kAny, false, true},  // null is an id of its own
    {"method", base::kText, true},
    {"params", base::kAny},
};
constexpr base::RecordSpec kJsonRpcRequest{"struct JsonRpcRequest", kRequestFields};

// Compact output keeps a response on one line, since line feeds inside strings are escaped. The
// replace handler puts U+FFFD in place of bytes that are not UTF-8, where the default handler
// would throw.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Members in declared order: jsonrpc, id, then result or error.
std::string result_line(const json& id, const json& result) {
  // Built as text because a json object sorts its keys and would put id before jsonrpc. Doubled
  // braces print a single one, so id 7 with an empty result gives
  // {"jsonrpc":"2.0","id":7,"result":{}}.
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", dump(id), dump(result));
}

std::string error_line(const json& id, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", dump(id),
                     code, dump(json(message)));
}

json initialize_result() {
  return json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"protocolVersion", kProtocolVersion},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

std::string call_tool(const json& id, const json& request, const ToolCaller& call) {
  auto params = request.find("params");
  if (params == request.end()) return error_line(id, kInvalidParams, "Missing params");
  auto name = params->is_object() ? params->find("name") : params->end();
  if (!params->is_object() || name == params->end() || !name->is_string()) {
    return error_line(id, kInvalidParams, "Missing tool name");
  }
  auto arguments = params->find("arguments");
  // Absent arguments become an empty object; a value that is present is passed on whatever its
  // type, and the tool's own record reader judges it.
  json args = arguments == params->end() ? json::object() : *arguments;
  return result_line(id, to_json(call(name->get<std::string>(), std::move(args))));
}

std::string dispatch(const json& request, const ToolCaller& call) {
  // A const json must not be indexed with a missing key, so this relies on answer_line having seen
  // an id and on the request record requiring method as text.
  const json& id = request["id"];
  const std::string& method = request["method"].get_ref<const std::string&>();
  if (method == "ping" || method == "initialized") return result_line(id, json::object());
  if (method == "initialize") return result_line(id, initialize_result());
  if (method == "tools/list") return result_line(id, tool_catalogue());
  if (method == "tools/call") return call_tool(id, request, call);
  if (method == "resources/list") return result_line(id, json{{"resources", json::array()}});
  return error_line(id, kMethodNotFound, "Unknown method: " + method);
}

}  // namespace

std::optional<std::string> answer_line(std::string_view line, const ToolCaller& call_tool) {
  if (context::trim_white_space(line).empty()) return std::nullopt;
  auto read = base::read_json_record(kJsonRpcRequest, line);
  // Broken JSON and a readable value that is no valid request record are both answered here with
  // the same code, and with a null id because no id was read.
  if (auto* refusal = std::get_if<base::JsonRefusal>(&read)) {
    return error_line(nullptr, kParseError, "Invalid JSON: " + refusal->message);
  }
  const json& request = std::get<json>(read);
  if (!request.contains("id")) return std::nullopt;  // a notification
  return dispatch(request, call_tool);
}

// Columns count from 1, so a cap of 100 bytes names column 101, the first byte over the cap.
std::string line_too_long_response(std::size_t max_line) {
  return error_line(nullptr, kParseError,
                    fmt::format("Invalid JSON: line longer than {} bytes at line 1 column {}",
                                max_line, max_line + 1));
}

std::string not_utf8_response(std::size_t bad_byte) {
  return error_line(
      nullptr, kParseError,
      fmt::format("Invalid JSON: line is not valid UTF-8 at line 1 column {}", bad_byte + 1));
}

}  // namespace ormelk::mcp
