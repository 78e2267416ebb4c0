// The MCP server over standard input and output.
#pragma once

#include <memory>

namespace ormelk::db {
struct Database;
}

namespace ormelk::mcp {

// Serves JSON-RPC lines from stdin until it ends; blocking, so it runs on the
// blocking pool. Returns at the end of input; throws ServiceError (Api) with
// the failure text.
void run_mcp_server(std::shared_ptr<db::Database> db);

}  // namespace ormelk::mcp
