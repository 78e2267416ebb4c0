#include "mcp/server.hpp"

#include "base/error.hpp"

namespace ormelk::mcp {

// The protocol loop and its tools are not part of this build yet; the mode
// reports that plainly instead of pretending to serve.
void run_mcp_server(std::shared_ptr<db::Database>) {
  throw base::ServiceError::api("MCP server is not available in this build");
}

}  // namespace ormelk::mcp
