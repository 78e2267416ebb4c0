// The MCP server over standard input and output.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace ormelk::db {
struct Database;
}

namespace ormelk::mcp {

// Serves JSON-RPC lines from stdin until it ends; blocking, so it runs on the
// blocking pool. Returns nullopt at the end of input, or the failure text.
std::optional<std::string> run_mcp_server(std::shared_ptr<db::Database> db);

}  // namespace ormelk::mcp
