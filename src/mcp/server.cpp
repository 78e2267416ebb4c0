#include "mcp/server.hpp"

namespace ormelk::mcp {

// The protocol loop and its tools are not part of this build yet; the mode
// reports that plainly instead of pretending to serve.
std::optional<std::string> run_mcp_server(std::shared_ptr<db::Database>) {
  return std::string("MCP server is not available in this build");
}

}  // namespace ormelk::mcp
