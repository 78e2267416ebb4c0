#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.hpp"
#include "db/busy_wait.hpp"
#include "db/database.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/tools.hpp"

namespace ormelk::mcp {
namespace {

// Writes the whole text; a closed reader gives EPIPE (SIGPIPE is ignored
// process-wide) rather than ending the process.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ServiceError::api("Failed to write: " + std::system_category().message(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void serve_mcp(int in_fd, int out_fd, const ToolCaller& call_tool) {
  LineReader reader(in_fd);
  while (true) {
    LineReader::Next next = reader.next();
    std::optional<std::string> response;
    if (next.status == LineReader::Status::End) return;
    if (next.status == LineReader::Status::TooLong) {
      response = line_too_long_response(kMaxLineBytes);
    } else if (next.status == LineReader::Status::NotUtf8) {
      response = not_utf8_response(next.bad_byte);
    } else {
      response = answer_line(next.line, call_tool);
    }
    if (!response) continue;
    response->push_back('\n');
    // One write per line: the descriptor is unbuffered, so nothing is left
    // to flush afterwards.
    write_all(out_fd, *response);
  }
}

void run_mcp_server(std::shared_ptr<db::Database> db) {
  // The service may hold the write lock for minutes (a very large
  // transcript); the tools' writes wait it out rather than fail.
  db::wait_long_when_busy(db::lock_connection(*db).connection());
  // The tools' access counts are written in the background, so no answer
  // waits for another process's lock; what is still queued at the end is
  // written before this returns, or dropped with a warning when the lock
  // stays held a few seconds longer, so a client that closes the server is
  // not held up.
  const db::AccessQueue::Background access_flush(db);
  ToolCaller call = [db](const std::string& name, nlohmann::json arguments) {
    return call_mcp_tool(name, std::move(arguments), db);
  };
  serve_mcp(STDIN_FILENO, STDOUT_FILENO, call);
}

}  // namespace ormelk::mcp
