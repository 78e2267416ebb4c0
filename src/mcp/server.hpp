// The MCP server over standard input and output.
#pragma once

#include <memory>

#include "mcp/protocol.hpp"

namespace ormelk::db {
struct Database;
}

namespace ormelk::mcp {

// Serves JSON-RPC lines from stdin until it ends, answering on stdout; the
// tools run on `db` (the search on its readers, the writes on its writer,
// whose statements wait up to db::kLongBusyWait for another process's lock;
// the access counts are written in the background, db/access_queue.hpp).
// Blocking, so it runs on the blocking pool (the MCP thread). A line that is
// too long or not valid UTF-8 is answered with a parse error and reading goes
// on. Returns at the end of input, once the queued access counts are written,
// or dropped with a warning after db::kAccessEndWait while another process
// holds the lock; throws
// ServiceError (Api) with the failure text ("Failed to read line: {}",
// "Failed to write: {}").
void run_mcp_server(std::shared_ptr<db::Database> db);

// The loop itself over two descriptors it does not own: each line is
// answered, written with its line feed and sent before the next is read.
// Throws like run_mcp_server.
void serve_mcp(int in_fd, int out_fd, const ToolCaller& call_tool);

}  // namespace ormelk::mcp
